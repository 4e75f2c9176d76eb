// Video calls: the calls offered to this station (answer opens the room, refuse), a video call
// to a colleague (it rings until answered, refused or withdrawn) and a room with a client
// reached by phone number. Every room opens in the window "visio".

import { ecouter, invoquer } from "./pont.js";
import { el, vider } from "./dom.js";
import { aviser, commande } from "./etat.js";

const FINS = {
  refuse: "Votre correspondant a refusé la visio.",
  occupe: "Votre correspondant est occupé.",
  manque: "Votre correspondant n'a pas répondu.",
  indisponible: "Votre correspondant n'est pas joignable.",
  annule: "Visio annulée.",
  termine: "La visio est terminée.",
};

async function ouvrirSalle(appel) {
  if (!appel?.lien) return aviser("Le standard n'a pas rendu de lien de visio valable.", "erreur");
  await commande("ouvrir_salle_visio", { lien: appel.lien, appel: appel.appel });
}

export function panneauVisio() {
  const entrants = el("div", { class: "visios-entrants" });
  const sortant = el("div", { class: "visio-sortante" });
  const cible = el("input", { type: "text", class: "cible-visio", placeholder: "Poste d'un collègue ou numéro d'un client",
    "aria-label": "Correspondant de la visio" });
  const appelVideo = el("button", { type: "submit", class: "principal", "data-action": "collegue" }, "Appel vidéo");
  const formulaire = el("form", { class: "nouvelle-visio" }, cible,
    el("div", { class: "actions" }, appelVideo,
      el("button", { type: "button", "data-action": "client", onclick: () => visioClient() }, "Visio client")));
  formulaire.addEventListener("submit", (e) => {
    e.preventDefault();
    appelerCollegue();
  });

  function bouton(texte, action, classe) {
    return el("button", { type: "button", class: classe, onclick: action }, texte);
  }

  async function repondre(v, geste) {
    const r = await commande("visio_geste", { id: v.appel, geste });
    if (geste === "accepter" && r) {
      if (r.etat === "accepte") await ouvrirSalle(r);
      else aviser(FINS[r.etat] ?? FINS.termine);
    }
  }

  function dessinerEntrants(liste) {
    vider(entrants);
    for (const v of liste ?? []) {
      const de = v.de?.nom ?? v.de?.poste ?? "Un collègue";
      entrants.append(el("article", { class: "carte visio", "data-appel": v.appel },
        el("strong", {}, `Visio de ${de}`),
        el("div", { class: "actions" },
          bouton("Accepter", () => repondre(v, "accepter"), "principal"),
          bouton("Refuser", () => repondre(v, "refuser"), "danger"))));
    }
  }

  async function appelerCollegue() {
    const qui = cible.value.trim();
    if (!qui || sortant.childElementCount > 0) return;
    const appel = await commande("visio_appeler", { cible: qui });
    if (!appel) return;
    if (appel.etat !== "sonne") return aviser(FINS[appel.etat] ?? FINS.termine);
    const carte = el("article", { class: "carte visio", "data-appel": appel.appel },
      el("div", { class: "entete" }, el("strong", {}, `Visio vers ${appel.vers?.nom ?? qui}`)),
      el("div", { class: "sous-titre discret" }, "Ça sonne…"),
      el("div", { class: "actions" },
        bouton("Annuler", () => commande("visio_geste", { id: appel.appel, geste: "annuler" }), "danger")));
    sortant.append(carte);
    appelVideo.disabled = true;
    let etat = appel;
    try {
      while (etat.etat === "sonne" && carte.isConnected) {
        etat = await invoquer("visio_etat", { id: appel.appel, attendre: 25, etat: "sonne" });
      }
    } catch (erreur) {
      aviser(erreur, "erreur");
      etat = null;
    } finally {
      carte.remove();
      appelVideo.disabled = false;
    }
    if (etat?.etat === "accepte") await ouvrirSalle({ ...etat, lien: etat.lien ?? appel.lien });
    else if (etat) aviser(FINS[etat.etat] ?? FINS.termine);
  }

  async function visioClient() {
    const numero = cible.value.trim();
    if (!numero) return;
    const salle = await commande("visio_client", { numero, canal: "lien" });
    if (!salle) return;
    aviser(salle.lienInvite ? `${salle.message} Lien du client : ${salle.lienInvite}` : salle.message);
    await ouvrirSalle({ lien: salle.lienMembre, appel: null });
  }

  ecouter("visio_entrants", dessinerEntrants);
  ecouter("visio_fermee", () => aviser("La visio est terminée."));
  invoquer("visio_entrants").then(dessinerEntrants, () => {});
  // The form comes first and the cards under it: a card that shows (the call just placed, one
  // offered) never moves "Appel vidéo", so that a second click there cannot land on "Annuler".
  return el("div", { class: "visios" }, formulaire, sortant, entrants);
}
