import { invoquer, ecouter } from "./pont.js";

const racine = document.getElementById("racine");

window.addEventListener("error", (e) => {
  invoquer("journaliser_erreur", { texte: `${e.message} (${e.filename}:${e.lineno})` }).catch(() => {});
});

racine.textContent = "Quorlin Ruziz";
ecouter("etat", () => {});
invoquer("version_appli").then((v) => {
  racine.dataset.version = v;
});
