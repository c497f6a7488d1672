/* f3: the empty leaf of the call tree timed by benchfn.
 *
 * It lives alone in this unit so that the translation of bench.cpp sees
 * only its declaration: the compiler cannot know that it does nothing, and
 * every one of the 900 calls per iteration written in f2 is made at run
 * time.
 */

void f3(void)
{
}
