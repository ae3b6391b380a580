// The import graph of the page modules, as esbuild's metafile tells it, and the first circle in
// it. A circle makes a module's imports half-initialised depending on which module loads first,
// so the bundle build refuses one.

// graph: { module: [modules it imports] }. Returns the circle as a path that starts and ends with
// the same module ([a, b, a]), or null when there is none. Modules are visited in name order so
// the same graph always names the same circle.
export function findCircle(graph) {
  var state = {};  // undefined: not seen, 1: on the current path, 2: done
  var path = [];
  function visit(m) {
    state[m] = 1;
    path.push(m);
    var next = (graph[m] || []).slice().sort();
    for (var i = 0; i < next.length; i++) {
      var n = next[i];
      if (state[n] === 1) return path.slice(path.indexOf(n)).concat(n);
      if (!state[n]) {
        var found = visit(n);
        if (found) return found;
      }
    }
    path.pop();
    state[m] = 2;
    return null;
  }
  var names = Object.keys(graph).sort();
  for (var i = 0; i < names.length; i++) {
    if (state[names[i]]) continue;
    var circle = visit(names[i]);
    if (circle) return circle;
  }
  return null;
}

// Adds the static imports between files under `prefix` that a metafile lists to `graph`.
export function addMetafile(graph, metafile, prefix) {
  Object.keys(metafile.inputs).forEach(function (file) {
    if (file.indexOf(prefix) !== 0) return;
    var deps = graph[file] || (graph[file] = []);
    metafile.inputs[file].imports.forEach(function (imp) {
      if (imp.kind === 'import-statement' && imp.path.indexOf(prefix) === 0 && deps.indexOf(imp.path) < 0) deps.push(imp.path);
    });
  });
  return graph;
}
