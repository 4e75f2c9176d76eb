// Device security on the page: the lock screen over the whole window while the application lock
// code is set and not yet entered (its waits after wrong codes, its final lock), and in Réglages ›
// Sécurité the account sign-in (phone number, then the code received by SMS), the lock code
// (set, change, remove) and the export of the account's data into Downloads. The program keeps
// and checks everything: the page only shows what the commands answer.

import { invoquer } from "./pont.js";
import { el, vider } from "./dom.js";
import { appelsOuverts, aviser, commande, libelleAppel, surEtat } from "./etat.js";

// The refusals of the lock-code commands, as sentences.
const REFUS_CODE = {
  SESSION_REQUISE: "Connectez-vous d’abord à votre compte (Réglages › Sécurité).",
  FORMAT: "Le code compte exactement 4 chiffres.",
  FAIBLE: "Ce code est trop facile à deviner : choisissez-en un autre.",
  ANCIEN_FAUX: "Le code actuel est incorrect.",
  ANCIEN_REQUIS: "Saisissez le code actuel.",
  AUCUN_CODE: "Aucun code n’est défini.",
  VERROUILLE: "Le code est verrouillé après 10 erreurs : reconnectez-vous à votre compte.",
  BLOQUE: "Entrez d’abord le bon code sur l’écran de verrouillage.",
};

const texteRefus = (erreur) => REFUS_CODE[erreur] ?? String(erreur);

async function commandeCode(nom, args) {
  try {
    await invoquer(nom, args);
    return true;
  } catch (erreur) {
    aviser(texteRefus(erreur), "erreur");
    return false;
  }
}

const heure = (ms) => new Date(ms).toLocaleTimeString("fr-FR");

// ---- Lock screen ----------------------------------------------------------------------------

let verrouiller = () => {};

// Shows the lock screen now when a code is set.
export function verrouillerMaintenant() {
  verrouiller();
}

export function ecranVerrou(racine) {
  const code = el("input", { id: "code-verrou", type: "password", inputmode: "numeric", maxlength: "4",
    autocomplete: "off", "aria-label": "Code de l’application" });
  const bouton = el("button", { type: "submit", class: "principal" }, "Déverrouiller");
  const message = el("p", { class: "message-verrou", role: "status", "aria-live": "polite" });
  const final = el("div", { class: "verrou-final", hidden: true },
    el("p", {}, "Après 10 codes erronés, le code est verrouillé : il ne peut plus ouvrir l’application."),
    el("p", {}, "Reconnectez-vous à votre compte (numéro de téléphone et code reçu par SMS) pour retirer le code. "
      + "Si un autre compte se connecte, les données locales de cet appareil sont effacées : messages chiffrés, "
      + "clé de l’appareil, historique des appels et fiches des appelants."),
    connexionCompte("verrou"));
  const formulaire = el("form", { class: "carte verrou-code", "aria-label": "Déverrouillage" },
    el("h2", {}, "Application verrouillée"),
    el("label", { for: code.id }, el("span", {}, "Code à 4 chiffres"), code),
    el("div", { class: "actions" }, bouton), message);
  const appels = appelsDerriereVerrou();
  const ecran = el("div", { class: "ecran-verrou", role: "dialog", "aria-modal": "true",
    "aria-label": "Écran de verrouillage", hidden: true }, appels, formulaire, final);
  racine.append(ecran);

  let minuterie = null;
  let restants = null;
  function afficherBlocage(jusqua) {
    clearTimeout(minuterie);
    if (jusqua) {
      message.textContent = `Trop d’essais : réessayez après ${heure(jusqua)}.`;
      bouton.disabled = true;
      minuterie = setTimeout(() => { bouton.disabled = false; }, Math.max(0, jusqua - Date.now()));
    } else {
      bouton.disabled = false;
    }
  }

  function montrer(etat) {
    ecran.hidden = false;
    document.body.classList.add("verrouille");
    final.hidden = !etat.verrouille;
    formulaire.hidden = etat.verrouille;
    if (!etat.verrouille) {
      afficherBlocage(etat.bloqueJusqua);
      code.focus();
    }
  }

  function ouvrir() {
    restants = null;
    ecran.hidden = true;
    document.body.classList.remove("verrouille");
    code.value = "";
    message.textContent = "";
  }

  async function lireEtat() {
    const etat = await invoquer("code_app_etat").catch(() => null);
    if (etat?.defini) montrer(etat);
    else ouvrir();
  }

  formulaire.addEventListener("submit", async (e) => {
    e.preventDefault();
    bouton.disabled = true;
    let reponse;
    try {
      reponse = await invoquer("code_app_verifier", { code: code.value });
    } catch (erreur) {
      message.textContent = texteRefus(erreur);
      bouton.disabled = false;
      return;
    }
    code.value = "";
    if (reponse.ok) return ouvrir();
    if (reponse.verrouille) {
      message.textContent = "Code verrouillé après 10 erreurs.";
      return montrer(reponse);
    }
    // During a wait the code is not even looked at: the count of tries stays.
    const compte = reponse.essaisRestants !== restants;
    restants = reponse.essaisRestants;
    if (!compte) message.textContent = `Trop d’essais : réessayez après ${heure(reponse.bloqueJusqua)}.`;
    else message.textContent = reponse.bloqueJusqua
      ? `Code incorrect. Trop d’essais : réessayez après ${heure(reponse.bloqueJusqua)} (${reponse.essaisRestants} essais restants).`
      : `Code incorrect : ${reponse.essaisRestants} essais restants.`;
    if (reponse.bloqueJusqua) {
      clearTimeout(minuterie);
      minuterie = setTimeout(() => { bouton.disabled = false; }, Math.max(0, reponse.bloqueJusqua - Date.now()));
    } else {
      bouton.disabled = false;
    }
  });
  ecran.addEventListener("session", lireEtat);

  verrouiller = lireEtat;
  lireEtat();
}

// The one thing the lock lets through: a call that comes in. Its caller shows, with the buttons
// to answer or refuse it, and once answered the one to hang up; nothing else of the program.
// Each call's line is made once and updated in place, so that a press on its buttons is never
// lost to a state update.
function appelsDerriereVerrou() {
  const bloc = el("section", { class: "carte appels-verrou", "aria-label": "Appels", hidden: true });
  const lignes = new Map();
  surEtat((e) => {
    const ouverts = appelsOuverts(e).filter((a) => a.sens === "entrant" && (a.phase === "sonne" || a.decrocheLe));
    const ids = new Set(ouverts.map((a) => a.id));
    for (const [id, l] of lignes)
      if (!ids.has(id)) {
        l.noeud.remove();
        lignes.delete(id);
      }
    for (const a of ouverts) {
      let l = lignes.get(a.id);
      if (!l) {
        const qui = el("strong", { class: "qui" });
        const etat = el("span", { class: "discret" });
        const decrocher = el("button", { type: "button", class: "principal",
          onclick: () => commande("decrocher", { id: a.id }) }, "Décrocher");
        const raccrocher = el("button", { type: "button", class: "danger",
          onclick: () => commande("raccrocher", { id: a.id }) }, "Refuser");
        l = { qui, etat, decrocher, raccrocher,
          noeud: el("div", { class: "appel-verrou", "data-id": a.id }, el("div", {}, qui, etat),
            el("div", { class: "actions" }, decrocher, raccrocher)) };
        lignes.set(a.id, l);
        bloc.append(l.noeud);
      }
      const sonne = a.phase === "sonne";
      if (l.qui.textContent !== libelleAppel(a)) l.qui.textContent = libelleAppel(a);
      const texte = sonne ? "Appel entrant" : "En ligne";
      if (l.etat.textContent !== texte) l.etat.textContent = texte;
      l.decrocher.hidden = !sonne;
      if (l.raccrocher.textContent !== (sonne ? "Refuser" : "Raccrocher")) l.raccrocher.textContent = sonne ? "Refuser" : "Raccrocher";
    }
    bloc.hidden = lignes.size === 0;
  });
  return bloc;
}

// ---- Account sign-in ------------------------------------------------------------------------

// The account sign-in: the phone number, then the code received by SMS. The service's answer goes
// to the program, which keeps the session.
function connexionCompte(prefixe) {
  const telephone = el("input", { id: `${prefixe}-telephone`, type: "tel", autocomplete: "tel" });
  const code = el("input", { id: `${prefixe}-sms`, inputmode: "numeric", autocomplete: "one-time-code" });
  const etapeCode = el("label", { for: code.id, hidden: true }, el("span", {}, "Code reçu par SMS"), code);
  const bouton = el("button", { type: "submit", class: "principal" }, "Recevoir un code");
  const statut = el("p", { class: "statut", role: "status" });
  const formulaire = el("form", { class: "carte connexion-compte", "aria-label": "Connexion au compte" },
    el("h2", {}, "Compte"),
    el("div", { class: "champs" },
      el("label", { for: telephone.id }, el("span", {}, "Numéro de téléphone"), telephone), etapeCode),
    el("div", { class: "actions" }, bouton), statut);

  async function requete(chemin, corps) {
    return commande("v2_requete", { espace: "compte", methode: "POST", chemin, requete: [], corps });
  }

  formulaire.addEventListener("submit", async (e) => {
    e.preventDefault();
    bouton.disabled = true;
    try {
      if (etapeCode.hidden) {
        const r = await requete("/comptes/v2/sms", { telephone: telephone.value.trim() });
        if (r?.statut >= 200 && r.statut < 300) {
          etapeCode.hidden = false;
          bouton.textContent = "Se connecter";
          statut.textContent = "Code envoyé par SMS.";
          code.focus();
        } else if (r) {
          statut.textContent = "Ce numéro n’est pas reconnu par le service.";
        }
        return;
      }
      const r = await requete("/comptes/v2/verifier", { telephone: telephone.value.trim(), code: code.value.trim() });
      if (!(r?.statut >= 200 && r.statut < 300) || typeof r.corps?.jeton !== "string") {
        if (r) statut.textContent = "Code incorrect ou expiré.";
        return;
      }
      const session = await commande("v2_session", { jeton: r.corps.jeton });
      if (!session) return;
      code.value = "";
      etapeCode.hidden = true;
      bouton.textContent = "Recevoir un code";
      statut.textContent = session.compteId ? `Connecté au compte ${session.compteId}.` : "Connecté.";
      document.dispatchEvent(new CustomEvent("session-v2", { detail: session }));
    } finally {
      bouton.disabled = false;
    }
  });
  document.addEventListener("session-v2", (e) => {
    statut.textContent = e.detail?.ouverte
      ? (e.detail.compteId ? `Connecté au compte ${e.detail.compteId}.` : "Connecté.") : "Non connecté.";
    document.querySelector(".ecran-verrou")?.dispatchEvent(new CustomEvent("session"));
  });
  return formulaire;
}

// ---- Réglages › Sécurité ------------------------------------------------------------------

export function sectionSecurite(conteneur) {
  const deconnexion = el("button", { type: "button" }, "Se déconnecter");
  deconnexion.addEventListener("click", async () => {
    const session = await commande("v2_session", {});
    if (session) document.dispatchEvent(new CustomEvent("session-v2", { detail: session }));
  });

  const nouveau = el("input", { id: "code-nouveau", type: "password", inputmode: "numeric", maxlength: "4", autocomplete: "off" });
  const actuel = el("input", { id: "code-actuel", type: "password", inputmode: "numeric", maxlength: "4", autocomplete: "off" });
  const etatCode = el("p", { class: "statut etat-code", role: "status" });
  const definir = el("button", { type: "submit", class: "principal" }, "Définir le code");
  const retirer = el("button", { type: "button", class: "retirer-code" }, "Retirer le code");
  const verrouillerBouton = el("button", { type: "button", class: "verrouiller" }, "Verrouiller maintenant");
  const formCode = el("form", { class: "carte code-application", "aria-label": "Code de l’application" },
    el("h2", {}, "Code de l’application"), etatCode,
    el("div", { class: "champs" },
      el("label", { for: nouveau.id }, el("span", {}, "Nouveau code (4 chiffres)"), nouveau),
      el("label", { for: actuel.id }, el("span", {}, "Code actuel"), actuel)),
    el("div", { class: "actions" }, verrouillerBouton, retirer, definir));

  async function lireCode() {
    const etat = await invoquer("code_app_etat").catch(() => null);
    const defini = Boolean(etat?.defini);
    etatCode.textContent = defini ? "Un code protège l’application." : "Aucun code ne protège l’application.";
    retirer.hidden = !defini;
    verrouillerBouton.hidden = !defini;
  }
  formCode.addEventListener("submit", async (e) => {
    e.preventDefault();
    const args = { code: nouveau.value };
    if (actuel.value) args.ancien = actuel.value;
    if (await commandeCode("code_app_definir", args)) {
      aviser("Code de l’application enregistré.");
      nouveau.value = actuel.value = "";
    }
    lireCode();
  });
  retirer.addEventListener("click", async () => {
    if (await commandeCode("code_app_effacer", actuel.value ? { ancien: actuel.value } : {})) {
      aviser("Code de l’application retiré.");
      actuel.value = "";
    }
    lireCode();
  });
  verrouillerBouton.addEventListener("click", () => verrouillerMaintenant());

  const exporter = el("button", { type: "button", class: "exporter" }, "Exporter mes données");
  exporter.addEventListener("click", async () => {
    exporter.disabled = true;
    try {
      const r = await commande("v2_requete", { espace: "compte", methode: "POST", chemin: "/comptes/v2/compte/export",
        requete: [], corps: {} });
      if (!r) return;
      if (r.statut === 429) return aviser("Un seul export par jour : réessayez demain.", "erreur");
      if (!(r.statut >= 200 && r.statut < 300) || typeof r.corps?.lien !== "string")
        return aviser("L’export n’a pas pu être préparé pour l’instant.", "erreur");
      const fichier = await commande("v2_telecharger_export", { chemin: r.corps.lien });
      if (fichier) aviser(`Export enregistré : ${fichier.nom} (${fichier.emplacement}).`);
    } finally {
      exporter.disabled = false;
    }
  });
  const donnees = el("section", { class: "carte export-donnees", "aria-label": "Mes données" },
    el("h2", {}, "Mes données"),
    el("p", { class: "discret" }, "Une archive de votre compte, enregistrée dans Téléchargements (un export par jour)."),
    el("div", { class: "actions" }, exporter));

  const compte = connexionCompte("reglages");
  compte.querySelector(".actions").append(deconnexion);
  vider(conteneur).append(compte, formCode, donnees);
  conteneur.addEventListener("ouverte", async () => {
    lireCode();
    const session = await invoquer("v2_session_etat").catch(() => null);
    if (session) document.dispatchEvent(new CustomEvent("session-v2", { detail: session }));
  });
  document.addEventListener("session-v2", lireCode);
}
