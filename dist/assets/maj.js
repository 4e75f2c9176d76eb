// The program's own updates: the installed version, a look at the published manifest when the
// user asks, and the offer of a newer version, installed and restarted into on the user's word.
// A refusal (an archive that does not verify, a version that is not newer, a cut download) is
// shown as the program words it: nothing has changed then, and the offer stays to try again.
//
// The page also looks by itself, once the phone's state first arrives and then every few hours
// (a desktop phone stays open for days). What it finds is installed without asking when the user
// lets the program update itself, but never while a call is open: a restart would cut it, so the
// installation waits for the last call to end. Otherwise the offer is shown and the user chooses
// the moment. A look that fails says nothing: an office phone offline must not nag (the program
// keeps the reason in its journal).

import { el, vider } from "./dom.js";
import { invoquer } from "./pont.js";
import { appelsOuverts, aviser, etat, surEtat } from "./etat.js";

const INTERVALLE_VERIFICATION_MS = 6 * 60 * 60 * 1000;

// What follows an offer in the phone's state `e`: "installer", "attendre" (a call is open, or the
// state is not known yet) or "proposer" (the user chooses).
function suiteOffreMaj(e) {
  if (!e) return "attendre";
  if (e.reglages?.miseAJourAuto === false) return "proposer";
  return appelsOuverts(e).length > 0 ? "attendre" : "installer";
}

export function sectionMaj(conteneur) {
  const version = el("p", { id: "maj-version" });
  const etatMaj = el("p", { class: "statut", id: "maj-etat", role: "status" });
  const chercher = el("button", { type: "button", class: "principal" }, "Rechercher une mise à jour");
  const offre = el("div", { class: "offre-maj", role: "region", "aria-label": "Mise à jour disponible", hidden: true });
  conteneur.append(el("section", { class: "carte maj", "aria-label": "Mise à jour" },
    el("h2", {}, "Mise à jour"), version, el("div", { class: "actions" }, chercher), etatMaj, offre));

  // A check or an installation under way: the automatic look then stands aside.
  let occupe = false;
  // An offer found by the automatic look, waiting for the decision.
  let trouvee = null;
  // Versions the automatic installation failed on: offered from then on, not retried unasked.
  const refusees = new Set();
  // Versions already announced, so that a look every few hours does not repeat the notice.
  const annoncees = new Set();
  // Waiting for the last open call to end before the restart.
  let restartEnAttente = null;

  invoquer("version_appli")
    .then((v) => { version.textContent = `Version installée : ${v}`; })
    .catch(() => {});

  chercher.addEventListener("click", async () => {
    occupe = true;
    chercher.disabled = true;
    offre.hidden = true;
    etatMaj.textContent = "Recherche d’une mise à jour…";
    try {
      const proposee = await invoquer("plugin:updater|check");
      if (proposee) {
        etatMaj.textContent = "";
        montrer(proposee);
      } else {
        etatMaj.textContent = "Quorlin Ruziz est à jour.";
      }
    } catch (e) {
      etatMaj.textContent = String(e);
    }
    chercher.disabled = false;
    occupe = false;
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
    installer.addEventListener("click", () => installerPuisRedemarrer(proposee, false));
  }

  async function installerPuisRedemarrer(proposee, automatique) {
    occupe = true;
    chercher.disabled = true;
    for (const b of offre.querySelectorAll("button")) b.disabled = true;
    etatMaj.textContent = "Téléchargement et vérification de la mise à jour…";
    try {
      const installee = await invoquer("plugin:updater|download_and_install");
      etatMaj.textContent = `Version ${installee.version} installée : Quorlin Ruziz redémarre…`;
      // The user who clicked chose the moment; unasked, a call that began meanwhile is let end.
      if (automatique) await new Promise((fin) => { restartEnAttente = fin; sansAppelPuisRedemarrer(); });
      await invoquer("plugin:process|restart");
    } catch (e) {
      etatMaj.textContent = String(e);
      if (automatique) {
        refusees.add(proposee.version);
        montrer(proposee);
      }
      for (const b of offre.querySelectorAll("button")) b.disabled = false;
      chercher.disabled = false;
      occupe = false;
    }
  }

  function sansAppelPuisRedemarrer() {
    if (restartEnAttente && suiteOffreMaj(etat()) !== "attendre") {
      const fin = restartEnAttente;
      restartEnAttente = null;
      fin();
    }
  }

  function decider() {
    if (!trouvee || occupe) return;
    const suite = refusees.has(trouvee.version) ? "proposer" : suiteOffreMaj(etat());
    if (suite === "attendre") {
      if (appelsOuverts(etat()).length > 0)
        etatMaj.textContent = `Quorlin Ruziz ${trouvee.version} sera installé dès la fin de l’appel en cours.`;
      return;
    }
    const proposee = trouvee;
    trouvee = null;
    if (suite === "installer") {
      installerPuisRedemarrer(proposee, true);
      return;
    }
    etatMaj.textContent = "";
    montrer(proposee);
    if (!annoncees.has(proposee.version)) {
      annoncees.add(proposee.version);
      aviser(`Quorlin Ruziz ${proposee.version} est disponible : Réglages › Mise à jour.`);
    }
  }

  async function regarder() {
    if (occupe) return;
    try {
      const proposee = await invoquer("plugin:updater|check", { automatique: true });
      if (proposee && !occupe) {
        trouvee = proposee;
        decider();
      }
    } catch {
      // Offline or the server away: the program has noted why; the next look may do better.
    }
  }

  let commence = false;
  surEtat((e) => {
    if (e && !commence) {
      commence = true;
      regarder();
      setInterval(regarder, INTERVALLE_VERIFICATION_MS);
    }
    decider();
    sansAppelPuisRedemarrer();
  });
}
