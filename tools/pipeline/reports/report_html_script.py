"""The report page's one inline script and the styles of what it adds.
The page reads whole without it; with it each table of builds sorts by
any column (the builds move only within their group, a machine's or a
clock's, so an emulator's times never mix with native ones), a text box
filters the builds by name in every table and listing, and the machine
code shows two builds chosen in two lists side by side, the instructions
in which they differ marked (addresses aside).  The state (sort=KEY,
desc=1, filter=TEXT, a=N, b=N) is kept in the page's address, so that a
view can be opened again or sent on.  It loads nothing, from anywhere.

What the page shows: docs/reports.md ("The page")."""

STYLE = """
.controls { display: flex; flex-wrap: wrap; align-items: center; gap: .4rem .9rem; margin: .2rem 0 .8rem;
            font-size: .9rem; }
.controls input, .controls select { font: inherit; font-size: .88rem; padding: .25rem .45rem;
                                    border: 1px solid var(--line); border-radius: 6px; max-width: 100%; }
.controls input { width: 18rem; }
.controls .count { color: var(--muted); font-size: .82rem; }
th button.sort { font: inherit; color: inherit; background: none; border: 0; padding: 0; cursor: pointer;
                 text-align: inherit; }
th button.sort::after { content: " \\2195"; color: #afb8c1; }
th[aria-sort="ascending"] button.sort::after { content: " \\2191"; color: var(--ink); }
th[aria-sort="descending"] button.sort::after { content: " \\2193"; color: var(--ink); }
.hidden { display: none !important; }
#code.pair .listings { grid-template-columns: repeat(2, minmax(0, 1fr)); }
.ln.differs { background: #fff8c5; box-shadow: inset 3px 0 #d4a72c; }
.listing header .diff { display: block; font-size: .78rem; color: #7d4e00; }
"""

SCRIPT = r"""
(function () {
  "use strict";
  var query = new URLSearchParams(location.search);
  var state = {sort: query.get("sort") || "", desc: query.get("desc") === "1",
               filter: query.get("filter") || "", a: query.get("a"), b: query.get("b")};
  function each(list, f) { Array.prototype.forEach.call(list, f); }
  // A set of names (builds, columns): an object of no prototype, so that a
  // name such as "constructor" or "toString" is in it only when put there.
  function names() { return Object.create(null); }
  function keep() {
    var q = new URLSearchParams();
    if (state.sort) { q.set("sort", state.sort); if (state.desc) q.set("desc", "1"); }
    if (state.filter) q.set("filter", state.filter);
    if (state.a !== null && state.b !== null) { q.set("a", state.a); q.set("b", state.b); }
    var text = q.toString();
    try { history.replaceState(null, "", location.pathname + (text ? "?" + text : "") + location.hash); }
    catch (e) { /* an address the browser will not rewrite (some file: pages): the view still changes */ }
  }

  // ---- Sorting: the build tbodies between two caption tbodies move.
  function value(body, key) {
    var v = body.getAttribute("data-sort-" + key);
    return v === null ? null : (key === "build" ? v : parseFloat(v));
  }
  function sortTable(table) {
    var bodies = Array.prototype.slice.call(table.tBodies), run = [];
    each(bodies, function (body, n) { if (!body.hasAttribute("data-order")) body.setAttribute("data-order", n); });
    function flush() {
      if (run.length > 1) {
        var after = run[run.length - 1].nextSibling;
        run.slice().sort(function (x, y) {
          var key = state.sort || "order", a = value(x, key), b = value(y, key), c = 0;
          if (!state.sort) return x.getAttribute("data-order") - y.getAttribute("data-order");
          if (a === null || b === null || a === b) c = a === b ? 0 : (a === null ? 1 : -1);
          else c = (typeof a === "string" ? a.localeCompare(b) : a - b) * (state.desc ? -1 : 1);
          return c || x.getAttribute("data-order") - y.getAttribute("data-order");
        }).forEach(function (body) { table.insertBefore(body, after); });
      }
      run = [];
    }
    each(bodies, function (body) { if (body.classList.contains("build")) run.push(body); else flush(); });
    flush();
    each(table.tHead.rows[0].cells, function (th) {
      var key = th.getAttribute("data-key");
      if (key === state.sort) th.setAttribute("aria-sort", state.desc ? "descending" : "ascending");
      else if (key) th.removeAttribute("aria-sort");
    });
  }
  var tables = document.querySelectorAll("table.sortable");
  each(tables, function (table) {
    each(table.tHead.rows[0].cells, function (th) {
      var key = th.getAttribute("data-key");
      if (!key) return;
      var button = document.createElement("button");
      button.type = "button";
      button.className = "sort";
      button.title = "sort by this column (again: the other way)";
      while (th.firstChild) button.appendChild(th.firstChild);
      th.appendChild(button);
      button.addEventListener("click", function () {
        state.desc = state.sort === key ? !state.desc : false;
        state.sort = key;
        each(tables, sortTable);
        keep();
      });
    });
  });

  // ---- Filtering by name: a build's rows, cards and facts; a caption
  // stays while a build under it does.
  var box = document.createElement("div"), input = document.createElement("input"),
      count = document.createElement("span");
  box.className = "controls";
  input.type = "search";
  input.placeholder = "filter the builds by name";
  input.setAttribute("aria-label", "filter the builds by name");
  input.value = state.filter;
  count.className = "count";
  box.appendChild(input);
  box.appendChild(count);
  var first = document.querySelector("#results table.sortable");
  if (first) first.parentNode.parentNode.insertBefore(box, first.parentNode);
  function filter() {
    var words = state.filter.toLowerCase().split(/\s+/).filter(Boolean), shown = names(), all = names();
    function match(name) {
      return words.every(function (w) { return name.toLowerCase().indexOf(w) >= 0; });
    }
    each(document.querySelectorAll("tbody.build, table.builds tr[data-build], table.sizes tr[data-build]"),
         function (el) {
      var name = el.getAttribute("data-build"), ok = match(name);
      all[name] = true;
      if (ok) shown[name] = true;
      el.classList.toggle("hidden", !ok);
    });
    each(tables, function (table) {
      var captions = [];
      each(table.tBodies, function (body) {
        if (body.classList.contains("caption")) {
          var level = body.classList.contains("machine") ? 0 : 1;
          captions = captions.filter(function (c) { return c.level < level; });
          captions.push({body: body, level: level});
          body.classList.add("hidden");
        } else if (!body.classList.contains("hidden")) {
          captions.forEach(function (c) { c.body.classList.remove("hidden"); });
        }
      });
    });
    each(document.querySelectorAll(".listing[data-build]"), function (card) {
      card.classList.toggle("filtered", !match(card.getAttribute("data-build")));
    });
    count.textContent = words.length ? Object.keys(shown).length + " of " + Object.keys(all).length + " builds" : "";
    pair();
  }
  input.addEventListener("input", function () { state.filter = input.value; filter(); keep(); });

  // ---- Two builds' machine code side by side, the lines that differ marked.
  var code = document.getElementById("code"), picks = [];
  function key(line) {
    return line.textContent.replace(/^\s*[0-9a-f]+:\s*/i, "").replace(/<([^>+]*)\+0x[0-9a-f]+>/gi, "<$1+>")
      .replace(/(^|[^$\w])(0x)?[0-9a-f]{3,}\b/gi, "$1#").replace(/\s+/g, " ").trim();
  }
  function mark(left, right) {
    var a = left ? left.querySelectorAll(".ln") : [], b = right ? right.querySelectorAll(".ln") : [];
    var ka = Array.prototype.map.call(a, key), kb = Array.prototype.map.call(b, key), n = a.length, m = b.length;
    var table = [], i, j;
    for (i = 0; i <= n; i++) { table.push(new Array(m + 1).fill(0)); }
    for (i = n - 1; i >= 0; i--)
      for (j = m - 1; j >= 0; j--)
        table[i][j] = ka[i] === kb[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
    var sameA = names(), sameB = names();
    for (i = 0, j = 0; i < n && j < m;) {
      if (ka[i] === kb[j]) { sameA[i++] = true; sameB[j++] = true; }
      else if (table[i + 1][j] >= table[i][j + 1]) i++; else j++;
    }
    each(a, function (line, k) { line.classList.toggle("differs", !sameA[k] && left !== right && !!right); });
    each(b, function (line, k) { line.classList.toggle("differs", !sameB[k] && left !== right && !!left); });
    return n + m - 2 * table[0][0];
  }
  function pair() {
    if (!code || picks.length < 2) return;
    var a = picks[0].value, b = picks[1].value;
    state.a = a;
    state.b = b;
    each(code.querySelectorAll(".listings"), function (group) {
      var left = group.querySelector('.listing[data-column="' + a + '"]'),
          right = group.querySelector('.listing[data-column="' + b + '"]');
      each(group.querySelectorAll(".listing"), function (card) {
        card.classList.toggle("hidden", card !== left && card !== right);
        var old = card.querySelector("header .diff");
        if (old) old.parentNode.removeChild(old);
      });
      if (left) group.appendChild(left);
      if (right && right !== left) group.appendChild(right);
      ["loop", "function"].forEach(function (part) {
        var differ = mark(left && left.querySelector("pre." + part), right && right.querySelector("pre." + part));
        if (part === "loop" && left && right && left !== right && left.querySelector("pre.loop") &&
            right.querySelector("pre.loop")) {
          [left, right].forEach(function (card) {
            var note = document.createElement("span");
            note.className = "diff";
            note.textContent = differ ? differ + " lines of the two loops differ (marked)"
                                      : "the two loops are the same instructions";
            card.querySelector("header").appendChild(note);
          });
        }
      });
    });
  }
  if (code) {
    var columns = [], seen = names();
    each(code.querySelectorAll(".listing[data-column]"), function (card) {
      var n = card.getAttribute("data-column");
      if (!seen[n]) { seen[n] = true; columns.push([n, card.getAttribute("data-who")]); }
    });
    if (columns.length > 1) {
      var bar = document.createElement("div");
      bar.className = "controls";
      bar.appendChild(document.createTextNode("Side by side:"));
      [state.a, state.b].forEach(function (wanted, side) {
        var select = document.createElement("select");
        select.setAttribute("aria-label", side ? "the build on the right" : "the build on the left");
        columns.forEach(function (c) {
          var option = document.createElement("option");
          option.value = c[0];
          option.textContent = c[1];
          select.appendChild(option);
        });
        select.value = seen[wanted] ? wanted : columns[side][0];
        select.addEventListener("change", function () { pair(); keep(); });
        picks.push(select);
        bar.appendChild(select);
      });
      var intro = code.querySelector("p");
      intro.parentNode.insertBefore(bar, intro.nextSibling);
      code.classList.add("pair");
    }
  }
  // The version series' two loops of a kernel: the lines that differ marked.
  each(document.querySelectorAll("#versions .listings.two"), function (group) {
    var cards = group.querySelectorAll(".listing");
    if (cards.length === 2) mark(cards[0].querySelector("pre.loop"), cards[1].querySelector("pre.loop"));
  });
  each(tables, sortTable);
  filter();
})();
"""
