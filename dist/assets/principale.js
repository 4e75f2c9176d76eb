// The main window: registration and do-not-disturb at the top, the dial box with its keypad,
// the calls with their actions, incoming video calls, and the notices.

import { ecouter, invoquer } from "./pont.js";
import { el, vider } from "./dom.js";
import { vueHistorique } from "./historique.js";
import { vueComptes } from "./comptes.js";
import { vueReglages } from "./reglages.js";
import {
  INSCRIPTIONS, PHASES, appelsOuverts, aviser, commande, duree, etat, libelleAppel,
  raisonIndisponible, surAvis, surEtat,
} from "./etat.js";

const TOUCHES = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"];
const DUREES_NPD = [
  ["30", "30 minutes"],
  ["60", "1 heure"],
  ["120", "2 heures"],
  ["0", "Jusqu’à réactivation"],
];

export function vuePrincipale(racine) {
  // What the user is doing with the calls, kept across redraws.
  const choix = { clavierPour: null, transfertPour: null };

  const pastille = el("span", { class: "pastille", role: "status" });
  const caseNpd = el("input", { type: "checkbox", id: "npd" });
  const dureeNpd = el("select", { "aria-label": "Durée" },
    DUREES_NPD.map(([v, t]) => el("option", { value: v }, t)));
  caseNpd.addEventListener("change", () =>
    commande("ne_pas_deranger", { actif: caseNpd.checked, minutes: Number(dureeNpd.value) }));

  const numero = el("input", {
    type: "tel", id: "numero", placeholder: "Numéro à appeler", autocomplete: "off",
    "aria-label": "Numéro à appeler",
  });
  const formulaire = el("form", { class: "composer" }, numero,
    el("button", { type: "submit", class: "principal" }, "Appeler"));
  formulaire.addEventListener("submit", async (e) => {
    e.preventDefault();
    const n = numero.value.trim();
    if (!n) return numero.focus();
    if ((await commande("appeler", { numero: n })) !== undefined) numero.value = "";
  });

  const clavier = el("div", { class: "clavier", role: "group", "aria-label": "Clavier" },
    TOUCHES.map((t) => el("button", { type: "button", onclick: () => toucher(t) }, t)));
  const cibleClavier = el("p", { class: "discret" });
  const appels = el("section", { class: "appels", "aria-label": "Appels" });
  const visios = el("section", { class: "visios", "aria-label": "Visios entrantes" });
  const avis = el("div", { class: "avis", "aria-live": "polite" });

  vider(racine).append(
    el("header", { class: "barre" },
      el("h1", {}, "Quorlin Ruziz"), pastille,
      el("span", { class: "npd" }, caseNpd, el("label", { for: "npd" }, "Ne pas déranger"), dureeNpd)),
    el("main", {},
      el("section", { class: "carte numeroteur" }, formulaire, clavier, cibleClavier),
      el("div", { class: "colonne" }, appels, visios)),
    avis);
  vueHistorique(racine.querySelector("main"));
  vueComptes(racine.querySelector("main"));
  vueReglages(racine.querySelector("main"));

  function toucher(t) {
    const id = choix.clavierPour;
    if (id && appelsOuverts(etat()).some((a) => a.id === id)) commande("dtmf", { id, touches: t });
    else {
      numero.value += t;
      numero.focus();
    }
  }

  function bouton(texte, action, classe) {
    return el("button", { type: "button", class: classe, onclick: action }, texte);
  }

  function carteAppel(a) {
    const actions = [];
    if (a.phase === "sonne" && a.sens === "entrant") {
      actions.push(bouton("Décrocher", () => commande("decrocher", { id: a.id }), "principal"));
      actions.push(bouton("Refuser", () => commande("raccrocher", { id: a.id }), "danger"));
    } else {
      if (a.phase === "en_cours") {
        actions.push(bouton("Attente", () => commande("attente", { id: a.id, active: true })));
        actions.push(bouton(a.muet ? "Réactiver le micro" : "Muet",
          () => commande("muet", { id: a.id, actif: !a.muet })));
        actions.push(bouton(choix.clavierPour === a.id ? "Fermer le clavier" : "Clavier", () => {
          choix.clavierPour = choix.clavierPour === a.id ? null : a.id;
          dessiner(etat());
        }));
        actions.push(bouton("Transférer", () => {
          choix.transfertPour = choix.transfertPour === a.id ? null : a.id;
          dessiner(etat());
        }));
      }
      if (a.phase === "attente")
        actions.push(bouton("Reprendre", () => commande("attente", { id: a.id, active: false }), "principal"));
      actions.push(bouton("Raccrocher", () => commande("raccrocher", { id: a.id }), "danger"));
    }
    const carte = el("article", { class: `carte appel phase-${a.phase}`, "data-id": a.id },
      el("div", { class: "entete" },
        el("strong", {}, libelleAppel(a)),
        el("span", { class: "phase" }, PHASES[a.phase] ?? a.phase),
        el("span", { class: "duree", "data-depuis": a.decrocheLe ?? "" }, duree(a.decrocheLe))),
      a.nom && a.numero ? el("p", { class: "discret" }, a.numero) : null,
      a.transfertVers ? el("p", { class: "discret" }, `Transfert vers ${a.transfertVers}`) : null,
      el("div", { class: "actions" }, actions));
    if (choix.transfertPour === a.id) {
      const cible = el("input", { type: "tel", placeholder: "Poste ou numéro", "aria-label": "Transférer à" });
      const f = el("form", { class: "transfert" }, cible, el("button", { type: "submit" }, "Transférer"));
      f.addEventListener("submit", async (e) => {
        e.preventDefault();
        if (!cible.value.trim()) return;
        if ((await commande("transfert_aveugle", { id: a.id, cible: cible.value.trim() })) !== undefined)
          choix.transfertPour = null;
      });
      carte.append(f);
      queueMicrotask(() => cible.focus());
    }
    return carte;
  }

  function dessiner(e) {
    const raison = raisonIndisponible();
    const ins = e?.inscription?.etat;
    pastille.textContent = raison
      ? `État indisponible : ${raison}`
      : INSCRIPTIONS[ins] ?? "Connexion au programme…";
    pastille.className = `pastille ${raison ? "echec" : ins ?? ""}`;
    pastille.title = e?.inscription?.detail ?? "";
    caseNpd.checked = Boolean(e?.ne_pas_deranger);
    caseNpd.disabled = !e;

    const ouverts = appelsOuverts(e);
    if (!ouverts.some((a) => a.id === choix.clavierPour)) choix.clavierPour = null;
    if (!ouverts.some((a) => a.id === choix.transfertPour)) choix.transfertPour = null;
    const cible = ouverts.find((a) => a.id === choix.clavierPour);
    cibleClavier.textContent = cible ? `Le clavier envoie les touches à ${libelleAppel(cible)}.` : "";

    vider(appels);
    if (ouverts.length === 0) appels.append(el("p", { class: "vide" }, "Aucun appel en cours."));
    else {
      appels.append(...ouverts.map(carteAppel));
      appels.append(el("button", { type: "button", class: "discret",
        onclick: () => commande("mini_fenetre", { active: true }) }, "Fenêtre compacte"));
    }
  }

  function dessinerVisios(liste) {
    vider(visios);
    for (const v of liste ?? []) {
      const de = v.de?.nom ?? v.de?.poste ?? "Inconnu";
      visios.append(el("article", { class: "carte visio" },
        el("strong", {}, `Visio de ${de}`),
        el("div", { class: "actions" },
          bouton("Accepter", () => commande("visio_geste", { id: v.appel, geste: "accepter" }), "principal"),
          bouton("Refuser", () => commande("visio_geste", { id: v.appel, geste: "refuser" }), "danger"))));
    }
  }

  surAvis((texte, genre) => {
    const a = el("div", { class: `avis-${genre}`, role: genre === "erreur" ? "alert" : "status" }, texte);
    avis.append(a);
    setTimeout(() => a.remove(), 8000);
  });

  surEtat(dessiner);
  setInterval(() => {
    for (const d of racine.querySelectorAll(".duree[data-depuis]"))
      if (d.dataset.depuis) d.textContent = duree(d.dataset.depuis);
  }, 1000);

  async function lienEnAttente() {
    const lien = await invoquer("lien_v2_en_attente").catch(() => null);
    if (lien) aviser(`Lien reçu : ${lien.genre}.`);
  }

  ecouter("message", (texte) => aviser(texte));
  ecouter("composer", () => {
    choix.clavierPour = null;
    dessiner(etat());
    numero.focus();
  });
  ecouter("transferer", () => {
    const a = appelsOuverts(etat()).find((x) => x.phase === "en_cours" || x.phase === "attente");
    if (!a) return;
    choix.transfertPour = a.id;
    dessiner(etat());
  });
  ecouter("ouvrir_fil", (fil) => aviser(`Nouveau message dans la conversation ${fil}.`));
  ecouter("visio_entrants", dessinerVisios);
  ecouter("visio_fermee", () => aviser("La visio est terminée."));
  ecouter("lien_v2", () => lienEnAttente());
  ecouter("position_v2", (p) => {
    if (p?.etat === "fin") aviser("Le partage de position est terminé.");
  });
  lienEnAttente();
  invoquer("visio_entrants").then(dessinerVisios, () => {});
}
