// The page's own dialogs: a question in the page's style, answered by its buttons or Escape,
// never the web view's script dialogs (the window host never shows those).

import { el } from "./dom.js";

// Shows a modal dialog titled `titre` holding `contenu`, with "Annuler" and `action`; resolves
// with what `valeur` reads when the user confirms, else with `refus`.
function ouvrir({ titre, contenu, action, danger, valeur, refus, focus }) {
  return new Promise((resoudre) => {
    const annuler = el("button", { type: "button", value: "non" }, "Annuler");
    const valider = el("button", { type: "submit", value: "oui", class: danger ? "danger" : "principal" }, action);
    const dialogue = el("dialog", { class: "dialogue", "aria-label": titre },
      el("form", { method: "dialog" }, el("h2", {}, titre), contenu, el("div", { class: "actions" }, annuler, valider)));
    annuler.addEventListener("click", () => dialogue.close("non"));
    dialogue.addEventListener("close", () => {
      const oui = dialogue.returnValue === "oui";
      dialogue.remove();
      resoudre(oui ? valeur() : refus);
    });
    document.body.append(dialogue);
    dialogue.showModal();
    (focus ?? annuler).focus();
  });
}

// Asks before an action; resolves true when the user confirms.
export function confirmer({ titre, texte, action = "Confirmer", danger = false }) {
  return ouvrir({ titre, contenu: texte ? el("p", {}, texte) : null, action, danger, valeur: () => true, refus: false });
}

// Asks for a text (starting from `initial`); resolves with it when the user confirms, else null.
export function demander({ titre, texte, initial = "", action = "Valider" }) {
  const zone = el("textarea", { rows: 4, "aria-label": titre });
  zone.value = initial;
  return ouvrir({ titre, contenu: [texte ? el("p", {}, texte) : null, zone], action, danger: false,
    valeur: () => zone.value, refus: null, focus: zone });
}
