// The call history: newest first, with the caller's name (from the line or the names cache),
// missed calls marked until seen, the missed-call badge on the window, and the wipe of the local
// call data. Re-read whenever the snapshot's history revision changes.

import { el, vider } from "./dom.js";
import { commande, surEtat } from "./etat.js";

const ISSUES = {
  ABOUTI: "Abouti",
  NON_REPONDU: "Sans réponse",
  MESSAGERIE: "Messagerie",
  OCCUPE: "Occupé",
};

function dateCourte(rfc3339) {
  const d = new Date(rfc3339);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
}

function dureeCourte(secondes) {
  if (!secondes) return "";
  const m = Math.floor(secondes / 60);
  return `${m}:${String(secondes % 60).padStart(2, "0")}`;
}

export function vueHistorique(conteneur) {
  const liste = el("ol", { class: "historique-liste" });
  const marquer = el("button", { type: "button", class: "discret", onclick: () => commande("marquer_manques_vus") },
    "Marquer les appels manqués comme vus");
  const effacer = el("button", { type: "button", class: "discret", onclick: async () => {
    if (confirm("Effacer l’historique, les notes gardées et les noms connus sur ce poste ?"))
      await commande("effacer_historique");
  } }, "Effacer l’historique");
  const section = el("section", { class: "carte historique", "aria-label": "Historique des appels" },
    el("div", { class: "entete" }, el("h2", {}, "Historique"), marquer, effacer), liste);
  conteneur.append(section);

  let revision = null;
  let lignes = [];
  let noms = {};
  let manques = null;

  function composer(numero) {
    if (numero) commande("appeler", { numero });
  }

  function dessiner() {
    vider(liste);
    if (lignes.length === 0) {
      liste.append(el("li", { class: "vide" }, "Aucun appel."));
      return;
    }
    for (const l of lignes) {
      const nom = l.nom ?? (l.numero ? noms[l.numero]?.nom : null);
      const sens = l.manque ? "Manqué" : l.sens === "entrant" ? "Reçu" : "Émis";
      liste.append(el("li", {
        class: `ligne-historique ${l.manque ? "manque" : ""} ${l.manque && !l.vu ? "non-vu" : ""}`,
        "data-id": l.id,
      },
      el("span", { class: "sens" }, sens),
      el("span", { class: "qui" },
        el("strong", {}, nom || l.numero || "Numéro masqué"),
        nom && l.numero ? el("span", { class: "discret" }, ` ${l.numero}`) : null),
      el("span", { class: "quand discret" }, dateCourte(l.debut)),
      el("span", { class: "issue discret" }, l.manque ? "" : ISSUES[l.issue] ?? l.issue),
      el("span", { class: "duree" }, dureeCourte(l.dureeSecondes)),
      l.numero ? el("button", { type: "button", class: "discret", onclick: () => composer(l.numero) }, "Rappeler") : null));
    }
  }

  async function relire() {
    const lues = await commande("historique");
    if (!Array.isArray(lues)) return;
    lignes = lues;
    dessiner();
    // Names the lines lack come from the cache, or later from the office service: the answer
    // then raises the revision and this runs again.
    const sansNom = [...new Set(lignes.filter((l) => l.numero && !l.nom).map((l) => l.numero))];
    if (sansNom.length === 0) return;
    const trouves = await commande("noms_numeros", { numeros: sansNom });
    if (trouves && typeof trouves === "object") {
      noms = trouves;
      dessiner();
    }
  }

  surEtat((e) => {
    if (!e) return;
    if (e.revisionHistorique !== revision) {
      revision = e.revisionHistorique;
      relire();
    }
    const n = e.manquesNonVus ?? 0;
    marquer.hidden = n === 0;
    if (n !== manques) {
      manques = n;
      commande("pastille_appels", { nombre: n });
    }
  });
}
