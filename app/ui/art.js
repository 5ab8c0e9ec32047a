// Decorative trees, drawn as SVG markup. Colours and motion come from the
// style sheet; the inline delays only stagger a stand of trees.
(function () {
  "use strict";

  var G = window.G || (window.G = {});

  var DEFAULT_STAND = [
    [0.55, 0],
    [0.8, 0.12],
    [1.05, 0.26],
    [0.78, 0.4],
    [0.55, 0.54],
  ];

  function oneTree(scale, delay) {
    return (
      '<svg class="tree" width="' + Math.round(70 * scale) + '" height="' + Math.round(150 * scale) +
      '" viewBox="0 0 70 150" style="animation-delay:' + String(delay) + 's" aria-hidden="true">' +
      '<rect class="trunk" x="31" y="78" width="8" height="64" rx="4"/>' +
      '<g class="canopy" style="animation-delay:' + (delay + 0.4).toFixed(2) + 's">' +
      '<circle class="leaf-1" cx="35" cy="58" r="30"/>' +
      '<circle class="leaf-3" cx="50" cy="70" r="22"/>' +
      '<circle class="leaf-1" cx="20" cy="70" r="20"/>' +
      '<circle class="leaf-2" cx="35" cy="44" r="20"/>' +
      '<circle class="leaf-soft" cx="44" cy="64" r="12"/>' +
      "</g></svg>"
    );
  }

  function tovik(opts) {
    var specs = opts && opts.specs ? opts.specs : DEFAULT_STAND;
    var trees = specs.map(function (s) {
      return oneTree(s[0], s[1]);
    });
    return '<div class="art" style="display:flex;align-items:flex-end;justify-content:center;gap:8px">' + trees.join("") + "</div>";
  }

  function tree(scale) {
    return '<span class="art" style="display:inline-flex">' + oneTree(scale || 0.5, 0) + "</span>";
  }

  function seedling() {
    return (
      '<span class="art" aria-hidden="true">' +
      '<svg class="tree" width="64" height="72" viewBox="0 0 64 72">' +
      '<path class="ground" d="M10 64 H54" stroke-width="1.5" fill="none" stroke-linecap="round"/>' +
      '<path class="trunk" d="M32 64 V34" stroke="var(--bark)" stroke-width="3" fill="none" stroke-linecap="round"/>' +
      '<g class="canopy">' +
      '<path class="leaf-2" d="M32 40 C20 40 14 30 14 22 C26 22 32 30 32 40 Z" fill="var(--fern)"/>' +
      '<path class="leaf-1" d="M32 44 C44 44 50 33 50 24 C38 24 32 34 32 44 Z" fill="var(--moss)"/>' +
      '<circle class="leaf-soft" cx="32" cy="18" r="6"/>' +
      "</g></svg></span>"
    );
  }

  G.art = { tovik: tovik, tree: tree, seedling: seedling };
})();
