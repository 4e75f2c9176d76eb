// The main window's frame: the status bar (registration, do-not-disturb), the navigation
// between views, the current view, the calls in progress (visible from every view) and the
// notices. Each view is one entry of VUES; a new view adds its entry and its module.

import { ecouter, invoquer } from "./pont.js";
import { el, icone, vider } from "./dom.js";
import { vueTelephone } from "./telephone.js";
import { panneauAppels } from "./appels.js";
import { vueHistorique } from "./historique.js";
import { vueReglages } from "./reglages.js";
import { vueMessagerie } from "./messagerie.js";
import { ecranVerrou } from "./securite.js";
import { vuePresence } from "./presence.js";
import { vueCabinet } from "./cabinet.js";
import { vuePerso } from "./perso.js";
import { vuePosition } from "./position.js";
import { INSCRIPTIONS, aviser, commande, raisonIndisponible, surAvis, surEtat } from "./etat.js";
import { confirmer } from "./dialogue.js";

const VUES = [
  { id: "telephone", titre: "Téléphone", icone: "telephone", construire: vueTelephone },
  { id: "historique", titre: "Historique", icone: "historique", construire: vueHistorique },
  { id: "messagerie", titre: "Messagerie", icone: "messagerie", construire: vueMessagerie },
  { id: "presence", titre: "Présence", icone: "presence", construire: vuePresence },
  { id: "cabinet", titre: "Cabinet", icone: "cabinet", construire: vueCabinet },
  { id: "position", titre: "Position", icone: "position", construire: vuePosition },
  { id: "perso", titre: "Messages personnels", icone: "perso", construire: vuePerso },
  { id: "reglages", titre: "Réglages", icone: "reglages", construire: vueReglages },
];

const DUREES_NPD = [
  ["30", "30 minutes"],
  ["60", "1 heure"],
  ["120", "2 heures"],
  ["0", "Jusqu’à réactivation"],
];

export function vuePrincipale(racine) {
  const pastille = el("span", { class: "pastille", role: "status" });
  // The station's registration beside the personal account's: either may be the only one set up.
  const pastilleStandard = el("span", { class: "pastille pastille-standard", role: "status", hidden: true });
  const identite = el("span", { class: "identite discret" });
  const caseNpd = el("input", { type: "checkbox", id: "npd", role: "switch" });
  const dureeNpd = el("select", { "aria-label": "Durée de la pause" },
    DUREES_NPD.map(([v, t]) => el("option", { value: v }, t)));
  caseNpd.addEventListener("change", () =>
    commande("ne_pas_deranger", { actif: caseNpd.checked, minutes: Number(dureeNpd.value) }));

  const zone = el("main", { class: "vue" });
  // The views share one scrolling area: each keeps the place it was left at.
  const defilements = new Map();
  let montree = null;
  const navigation = el("nav", { class: "navigation", "aria-label": "Vues" });
  const vues = new Map();
  for (const v of VUES) {
    const section = el("section", { class: `vue-${v.id}`, "aria-label": v.titre, hidden: true });
    const bouton = el("button", { type: "button", "data-vue": v.id, title: v.titre, onclick: () => montrer(v.id) },
      icone(v.icone), el("span", { class: "titre" }, v.titre), el("span", { class: "compteur", hidden: true }));
    navigation.append(bouton);
    zone.append(section);
    vues.set(v.id, { section, bouton });
  }
  const avis = el("div", { class: "avis", "aria-live": "polite" });

  vider(racine).append(
    el("header", { class: "barre" },
      el("h1", {}, "Quorlin Ruziz"), pastille, pastilleStandard, identite,
      el("span", { class: "npd" }, caseNpd, el("label", { for: "npd" }, "Ne pas déranger"), dureeNpd)),
    el("div", { class: "corps" }, navigation, zone, panneauAppels()),
    avis);
  for (const v of VUES) v.construire(vues.get(v.id).section);
  montrer("telephone");
  ecranVerrou(racine);

  function montrer(id) {
    if (montree) defilements.set(montree, zone.scrollTop);
    montree = id;
    for (const [nom, { section, bouton }] of vues) {
      section.hidden = nom !== id;
      bouton.classList.toggle("actif", nom === id);
      bouton.setAttribute("aria-current", nom === id ? "page" : "false");
    }
    document.body.dataset.vue = id;
    zone.scrollTop = defilements.get(id) ?? 0;
    vues.get(id).section.dispatchEvent(new CustomEvent("montree"));
  }

  surEtat((e) => {
    const raison = raisonIndisponible();
    const ins = e?.inscription?.etat;
    const standard = !raison && e?.standard?.configure ? e.standard : null;
    const perso = ins && ins !== "non_configure";
    pastille.textContent = raison ? `État indisponible : ${raison}`
      : `${standard && perso ? "Compte SIP : " : ""}${INSCRIPTIONS[ins] ?? "Connexion au programme…"}`;
    pastille.className = `pastille ${raison ? "echec" : ins ?? ""}`;
    pastille.title = e?.inscription?.detail ?? "";
    pastille.hidden = Boolean(standard) && ins === "non_configure";
    pastilleStandard.hidden = !standard;
    if (standard) {
      pastilleStandard.textContent = `Standard : ${INSCRIPTIONS[standard.etat] ?? standard.etat}`;
      pastilleStandard.className = `pastille pastille-standard standard-${standard.etat}`;
      pastilleStandard.title = standard.detail ?? "";
    }
    identite.textContent = e?.inscription?.identite ?? e?.compteSip?.identite ?? "";
    caseNpd.checked = Boolean(e?.ne_pas_deranger);
    caseNpd.disabled = !e;
    dureeNpd.disabled = !e || caseNpd.checked;
    const manques = e?.manquesNonVus ?? 0;
    const compteur = vues.get("historique").bouton.querySelector(".compteur");
    compteur.hidden = manques === 0;
    compteur.textContent = manques > 99 ? "99+" : String(manques);
    const nonLus = e?.poste?.messagerie?.nonLus ?? 0;
    const compteurMessages = vues.get("messagerie").bouton.querySelector(".compteur");
    compteurMessages.hidden = nonLus === 0;
    compteurMessages.textContent = nonLus > 99 ? "99+" : String(nonLus);
  });

  // A notice goes after 8 s; an error stays until the user closes it, since its reason (a refused
  // code, a failed step) may be needed after a glance elsewhere. Hovered or focused, it shows whole.
  surAvis((texte, genre) => {
    const erreur = genre === "erreur";
    const a = el("div", { class: `avis-${genre}`, role: erreur ? "alert" : "status", tabindex: "0", title: texte,
      "data-texte": texte }, el("span", { class: "texte-avis" }, texte));
    if (erreur)
      a.append(el("button", { type: "button", class: "fermer-avis", title: "Fermer", "aria-label": "Fermer ce message",
        onclick: () => a.remove() }));
    avis.append(a);
    if (!erreur) setTimeout(() => a.remove(), 8000);
  });

  async function lienEnAttente() {
    const lien = await invoquer("lien_v2_en_attente").catch(() => null);
    if (lien) aviser(`Lien reçu : ${lien.genre}.`);
  }

  // A link never dials by itself: the number it carries is shown and the user decides.
  async function appelEnAttente() {
    const numero = await invoquer("lien_appel_en_attente").catch(() => null);
    if (!numero) return;
    montrer("telephone");
    if (await confirmer({ titre: "Appeler ce numéro ?", texte: `Un lien demande d’appeler ${numero}.`, action: "Appeler" }))
      await commande("appeler", { numero });
  }

  ecouter("message", (texte) => aviser(texte));
  ecouter("lien_appel", () => appelEnAttente());
  ecouter("composer", () => montrer("telephone"));
  ecouter("ouvrir_fil", (fil) => aviser(`Nouveau message dans la conversation ${fil}.`));
  ecouter("lien_v2", () => lienEnAttente());
  ecouter("position_v2", (p) => {
    if (p?.etat === "fin") aviser("Le partage de position est terminé.");
  });
  lienEnAttente();
  appelEnAttente();
}
