// A small helper to build elements: el("button", { class: "x", onclick: f }, "Texte", enfant).

export function el(balise, attributs = {}, ...enfants) {
  const noeud = document.createElement(balise);
  for (const [nom, valeur] of Object.entries(attributs)) {
    if (valeur === undefined || valeur === null || valeur === false) continue;
    if (nom.startsWith("on")) noeud.addEventListener(nom.slice(2), valeur);
    else if (nom === "class") noeud.className = valeur;
    else if (valeur === true) noeud.setAttribute(nom, "");
    else noeud.setAttribute(nom, valeur);
  }
  for (const enfant of enfants.flat()) {
    if (enfant === undefined || enfant === null || enfant === false) continue;
    noeud.append(enfant instanceof Node ? enfant : String(enfant));
  }
  return noeud;
}

// Enter in a composer sends its form, as in every messaging program; Shift+Enter starts a new
// line, and the Enter that ends an input method's composition is not a send.
export function entreeEnvoie(zone, formulaire) {
  zone.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    formulaire.requestSubmit();
  });
}

export function vider(noeud) {
  while (noeud.firstChild) noeud.firstChild.remove();
  return noeud;
}

// Puts `voulues` after the first `fixes` children of `parent`, in order. A node already in its
// place is never moved (a move would take the focus from a field inside it, or the press from a
// button held down); the others are inserted, and what is left over goes. Lists updated by the
// state keep their nodes this way instead of being made anew under the pointer.
export function placerEnfants(parent, fixes, voulues) {
  let curseur = parent.children[fixes] ?? null;
  for (const n of voulues) {
    if (n === curseur) curseur = curseur.nextElementSibling;
    else parent.insertBefore(n, curseur);
  }
  while (curseur) {
    const apres = curseur.nextElementSibling;
    curseur.remove();
    curseur = apres;
  }
}

// Line icons drawn in the text's colour, 24 × 24.
const TRACES = {
  telephone: "M6.6 3.5h2.6l1.4 4.1-2 1.5a11 11 0 0 0 6.3 6.3l1.5-2 4.1 1.4v2.6a2 2 0 0 1-2.2 2A16.5 16.5 0 0 1 4.6 5.7a2 2 0 0 1 2-2.2z",
  historique: "M12 7v5l3.2 2M3.5 12a8.5 8.5 0 1 0 2.5-6M3.5 4.5V8H7",
  reglages: "M12 9.2a2.8 2.8 0 1 0 0 5.6 2.8 2.8 0 0 0 0-5.6zM19.4 13.5l1.6 1.2-1.8 3.2-1.9-.6a7 7 0 0 1-1.9 1.1l-.4 2h-3.6l-.4-2a7 7 0 0 1-1.9-1.1l-1.9.6-1.8-3.2 1.6-1.2a7 7 0 0 1 0-3l-1.6-1.2 1.8-3.2 1.9.6a7 7 0 0 1 1.9-1.1l.4-2h3.6l.4 2a7 7 0 0 1 1.9 1.1l1.9-.6 1.8 3.2-1.6 1.2a7 7 0 0 1 0 3z",
  compacte: "M14 10h6M14 10V4M14 10l7-7M10 14H4M10 14v6M10 14l-7 7",
  effacer: "M9 6h11v12H9l-6-6zM12.5 9.5l5 5M17.5 9.5l-5 5",
  entrant: "M17 7 7 17M7 9v8h8",
  sortant: "M7 17 17 7M9 7h8v8",
  manque: "M4 8l7 7 4-4 5 5M20 10v6h-6",
  messagerie: "M4 5h16v11H9l-5 4zM8 9h8M8 12h5",
  perso: "M6 10V8a6 6 0 0 1 12 0v2M5 10h14v10H5zM12 14v2",
  cabinet: "M4 8h16v11H4zM9 8V5.5h6V8M4 13h16",
  position: "M12 21s-6.5-5.8-6.5-11a6.5 6.5 0 0 1 13 0c0 5.2-6.5 11-6.5 11zM12 7.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z",
  presence: "M9 11a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7zM2.5 20a6.5 6.5 0 0 1 13 0M16.5 4.5a3.5 3.5 0 0 1 0 6.5M18 14a6 6 0 0 1 3.5 6",
};

export function icone(nom) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", `icone icone-${nom}`);
  const trace = document.createElementNS(ns, "path");
  trace.setAttribute("d", TRACES[nom] ?? "");
  svg.append(trace);
  return svg;
}
