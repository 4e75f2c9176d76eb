// The page's entry: reports its own errors to the program's journal, then draws the main frame,
// or the compact call view when the address asks for "?vue=mini".

import { invoquer } from "./pont.js";
import { demarrerEtat } from "./etat.js";
import { vuePrincipale } from "./principale.js";
import { vueMini } from "./mini.js";

function journaliser(texte) {
  invoquer("journaliser_erreur", { texte }).catch(() => {});
}

window.addEventListener("error", (e) => {
  journaliser(`${e.message} (${e.filename}:${e.lineno}:${e.colno})`);
});
window.addEventListener("unhandledrejection", (e) => {
  const raison = e.reason instanceof Error ? `${e.reason.message}\n${e.reason.stack}` : String(e.reason);
  journaliser(`promesse rejetée : ${raison}`);
});

const racine = document.getElementById("racine");
const mini = new URLSearchParams(location.search).get("vue") === "mini";
document.body.classList.toggle("mini", mini);
(mini ? vueMini : vuePrincipale)(racine);
// Whether the main window has the focus: the program counts it as not focused until told, and
// notifies a new message of the thread shown only while it is not.
if (!mini) {
  const focus = (active) => invoquer("fenetre_active", { active }).catch(() => {});
  window.addEventListener("focus", () => focus(true));
  window.addEventListener("blur", () => focus(false));
  focus(document.hasFocus());
}
demarrerEtat();
invoquer("version_appli")
  .then((v) => {
    document.documentElement.dataset.version = v;
  })
  .catch(() => {});
