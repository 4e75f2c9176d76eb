// The call history: newest first, each line saying who (the name from the line, the names
// cache or the directory, else the number or the address), when, which way, how it ended and
// how long it lasted, with a call-back to the party as stored. Missed calls stay marked until
// seen; the missed-call badge goes on the window. Re-read whenever the history revision changes.

import { el, icone, vider } from "./dom.js";
import { confirmer, demander } from "./dialogue.js";
import { aviser, commande, dureeTexte, etat, surEtat } from "./etat.js";

const ECHECS = {
  inconnu: "Échec : inconnu",
  "occupé": "Échec : occupé",
  "refusé": "Échec : refusé",
  injoignable: "Échec : injoignable",
};

// How the call ended, as the user reads it: a refused call, a failed one and an unanswered
// one each have their own text.
export function issueLigne(l) {
  if (l.sens === "entrant") {
    if (l.manque) return { texte: "Manqué", genre: "manque" };
    if (l.issue === "ABOUTI") return { texte: "Reçu", genre: "abouti" };
    if (l.issue === "OCCUPE") return { texte: "Refusé (occupé)", genre: "refuse" };
    if (l.issue === "MESSAGERIE") return { texte: "Messagerie", genre: "refuse" };
    return { texte: "Refusé", genre: "refuse" };
  }
  if (l.issue === "ABOUTI") return { texte: "Émis", genre: "abouti" };
  if (l.issue === "OCCUPE") return { texte: "Occupé", genre: "echec" };
  if (l.issue === "MESSAGERIE") return { texte: "Messagerie", genre: "echec" };
  if (l.echec) return { texte: ECHECS[l.echec] ?? `Échec : ${l.echec}`, genre: "echec" };
  return { texte: "Sans réponse", genre: "sans-reponse" };
}

function jour(d) {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// "14:05" today, "hier 14:05", else the short date and time.
export function quand(rfc3339, maintenant = new Date()) {
  const d = new Date(rfc3339);
  if (Number.isNaN(d.getTime())) return "";
  const heure = d.toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit" });
  const ecart = Math.round((jour(maintenant) - jour(d)) / 86400000);
  if (ecart === 0) return heure;
  if (ecart === 1) return `hier ${heure}`;
  return `${d.toLocaleDateString("fr-FR", { day: "2-digit", month: "2-digit", year: "2-digit" })} ${heure}`;
}

// Who to call back: the stored address for a party that has no phone number, else the number.
export function cibleRappel(l) {
  return l.adresse ?? l.numero ?? null;
}

export function vueHistorique(section) {
  const liste = el("ol", { class: "historique-liste" });
  const marquer = el("button", { type: "button", onclick: () => commande("marquer_manques_vus") },
    "Marquer les appels manqués comme vus");
  const effacer = el("button", { type: "button", class: "danger-discret", onclick: async () => {
    const oui = await confirmer({
      titre: "Effacer l’historique ?",
      texte: "L’historique des appels, les notes gardées et les noms connus sur ce poste seront effacés.",
      action: "Effacer", danger: true,
    });
    if (oui) await commande("effacer_historique");
  } }, "Effacer l’historique");
  section.append(el("div", { class: "carte historique" },
    el("div", { class: "entete" }, el("h2", {}, "Historique"), marquer, effacer), liste));

  let revision = null;
  let lignes = [];
  let noms = {};
  let manques = null;

  async function annoter(l) {
    const texte = await demander({ titre: "Note d’appel",
      texte: "Elle est envoyée à Velmorand avec l’appel, ou gardée sur ce poste tant que Velmorand ne répond pas.",
      action: "Enregistrer" });
    if (texte === null) return;
    const reponse = await commande("envoyer_note", { id: l.id, texte });
    if (reponse === "envoyee") aviser("Note envoyée à Velmorand.");
    else if (reponse === "gardee_localement") aviser("Note gardée sur ce poste : elle partira vers Velmorand dès que possible.");
  }

  async function rappeler(l) {
    const cible = cibleRappel(l);
    if (cible && (await commande("appeler", { numero: cible })) !== undefined)
      aviser(`Appel vers ${l.nom ?? noms[l.numero]?.nom ?? l.numero ?? cible}.`);
  }

  function dessiner() {
    vider(liste);
    effacer.disabled = lignes.length === 0;
    if (lignes.length === 0) {
      liste.append(el("li", { class: "vide" }, "Aucun appel."));
      return;
    }
    const annuaire = new Map((etat()?.annuaire?.destinataires ?? []).map((d) => [d.numero, d.nom]));
    for (const l of lignes) {
      const nom = l.nom ?? (l.numero ? noms[l.numero]?.nom ?? annuaire.get(l.numero) : null);
      const partie = l.numero ?? l.adresse ?? null;
      // Under the name, the number; under a user name, the address it was reached at.
      const precision = nom ? l.adresse ?? partie : l.adresse && l.adresse !== partie ? l.adresse : null;
      const issue = issueLigne(l);
      const sens = l.manque ? "manque" : l.sens === "entrant" ? "entrant" : "sortant";
      const cible = cibleRappel(l);
      liste.append(el("li", {
        class: `ligne-historique ${issue.genre} ${l.manque ? "manque" : ""} ${l.manque && !l.vu ? "non-vu" : ""}`,
        "data-id": l.id,
      },
      el("span", { class: `sens sens-${sens}`, title: l.sens === "entrant" ? "Entrant" : "Sortant" }, icone(sens)),
      el("span", { class: "qui" },
        el("strong", { title: nom || partie || "" }, nom || partie || "Numéro masqué"),
        precision ? el("span", { class: "partie discret", title: precision }, ` ${precision}`) : null),
      el("span", { class: "quand discret", title: l.debut }, quand(l.debut)),
      el("span", { class: `issue issue-${issue.genre}` }, issue.texte),
      el("span", { class: "duree", title: "Durée" }, l.issue === "ABOUTI" && !l.manque ? dureeTexte(l.dureeSecondes ?? 0) : ""),
      el("button", { type: "button", class: `annoter${l.note ? " annotee" : ""}`,
        title: l.note ? "Note déjà ajoutée : en ajouter une" : "Ajouter une note",
        "aria-label": l.note ? "Ajouter une autre note" : "Ajouter une note", onclick: () => annoter(l) }, "✎"),
      el("button", { type: "button", class: "rappeler", disabled: !cible, onclick: () => rappeler(l) }, "Rappeler")));
    }
  }

  async function relire() {
    const lues = await commande("historique");
    if (!Array.isArray(lues)) return;
    // Newest call first by when it started: a line is written when its call ends, so a long call
    // would otherwise come before the shorter ones placed after it.
    lignes = lues.map((l, rang) => ({ l, rang, t: Date.parse(l.debut) }))
      .sort((a, b) => (Number.isNaN(b.t) || Number.isNaN(a.t) ? 0 : b.t - a.t) || a.rang - b.rang)
      .map((x) => x.l);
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
