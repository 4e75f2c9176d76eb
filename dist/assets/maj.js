// The program's own updates: the installed version, a look at the published manifest when the
// user asks, and the offer of a newer version, installed and restarted into on the user's word.
// A refusal (an archive that does not verify, a version that is not newer, a cut download) is
// shown as the program words it: nothing has changed then, and the offer stays to try again.

import { el, vider } from "./dom.js";
import { invoquer } from "./pont.js";

export function sectionMaj(conteneur) {
  const version = el("p", { id: "maj-version" });
  const etat = el("p", { class: "statut", id: "maj-etat", role: "status" });
  const chercher = el("button", { type: "button", class: "principal" }, "Rechercher une mise à jour");
  const offre = el("div", { class: "offre-maj", role: "region", "aria-label": "Mise à jour disponible", hidden: true });
  conteneur.append(el("section", { class: "carte maj", "aria-label": "Mise à jour" },
    el("h2", {}, "Mise à jour"), version, el("div", { class: "actions" }, chercher), etat, offre));

  invoquer("version_appli")
    .then((v) => { version.textContent = `Version installée : ${v}`; })
    .catch(() => {});

  chercher.addEventListener("click", async () => {
    chercher.disabled = true;
    offre.hidden = true;
    etat.textContent = "Recherche d’une mise à jour…";
    try {
      const proposee = await invoquer("plugin:updater|check");
      if (proposee) {
        etat.textContent = "";
        montrer(proposee);
      } else {
        etat.textContent = "Quorlin Ruziz est à jour.";
      }
    } catch (e) {
      etat.textContent = String(e);
    }
    chercher.disabled = false;
  });

  function montrer(proposee) {
    const installer = el("button", { type: "button", class: "principal" }, "Installer et redémarrer");
    vider(offre).append(
      el("h3", {}, `Quorlin Ruziz ${proposee.version} est disponible`),
      el("p", { class: "discret" }, `Vous utilisez la version ${proposee.versionLocale}.`),
      proposee.notes ? el("p", { class: "notes-maj" }, proposee.notes) : null,
      el("p", { class: "discret" },
        "La mise à jour est vérifiée avant d’être installée ; Quorlin Ruziz redémarre ensuite (un appel en cours serait coupé)."),
      el("div", { class: "actions" }, installer));
    offre.hidden = false;
    installer.addEventListener("click", async () => {
      installer.disabled = true;
      chercher.disabled = true;
      etat.textContent = "Téléchargement et vérification de la mise à jour…";
      try {
        const installee = await invoquer("plugin:updater|download_and_install");
        etat.textContent = `Version ${installee.version} installée : Quorlin Ruziz redémarre…`;
        await invoquer("plugin:process|restart");
      } catch (e) {
        etat.textContent = String(e);
        installer.disabled = false;
        chercher.disabled = false;
      }
    });
  }
}
