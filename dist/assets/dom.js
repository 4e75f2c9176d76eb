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

export function vider(noeud) {
  while (noeud.firstChild) noeud.firstChild.remove();
  return noeud;
}
