// The page's own dialogs: a question in the page's style, answered by its buttons or Escape,
// never the web view's script dialogs.

import { el } from "./dom.js";

// Asks before an action; resolves true when the user confirms.
export function confirmer({ titre, texte, action = "Confirmer", danger = false }) {
  return new Promise((resoudre) => {
    const annuler = el("button", { type: "button", value: "non" }, "Annuler");
    const valider = el("button", { type: "button", value: "oui", class: danger ? "danger" : "principal" }, action);
    const dialogue = el("dialog", { class: "dialogue", "aria-label": titre },
      el("h2", {}, titre), texte ? el("p", {}, texte) : null,
      el("div", { class: "actions" }, annuler, valider));
    for (const b of [annuler, valider]) b.addEventListener("click", () => dialogue.close(b.value));
    dialogue.addEventListener("close", () => {
      dialogue.remove();
      resoudre(dialogue.returnValue === "oui");
    });
    document.body.append(dialogue);
    dialogue.showModal();
    annuler.focus();
  });
}
