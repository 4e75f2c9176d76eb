// The phone's state as the program publishes it, the texts shown for it, and the page's own
// notices.

import { invoquer, ecouter } from "./pont.js";

const abonnes = new Set();
let courant = null;
let indisponible = null;

export function etat() {
  return courant;
}

// Why there is no state, when there is none.
export function raisonIndisponible() {
  return indisponible;
}

export function surEtat(rappel) {
  abonnes.add(rappel);
  rappel(courant);
}

function publier(nouveau) {
  courant = nouveau;
  appliquerTheme(nouveau?.reglages?.theme);
  for (const rappel of abonnes) rappel(courant);
}

export async function demarrerEtat() {
  ecouter("etat", (e) => {
    indisponible = null;
    publier(e);
  });
  try {
    publier(await invoquer("etat"));
  } catch (erreur) {
    indisponible = String(erreur);
    publier(courant);
  }
}

// "clair" and "sombre" force the page's colours; anything else follows the desktop's choice,
// also when the desktop changes it.
const sombreSysteme = window.matchMedia("(prefers-color-scheme: dark)");
let themeChoisi = "systeme";
export function appliquerTheme(theme) {
  themeChoisi = theme === "clair" || theme === "sombre" ? theme : "systeme";
  const effectif = themeChoisi === "systeme" ? (sombreSysteme.matches ? "sombre" : "clair") : themeChoisi;
  if (document.documentElement.dataset.theme !== effectif) document.documentElement.dataset.theme = effectif;
}
sombreSysteme.addEventListener("change", () => appliquerTheme(themeChoisi));

// ---- Notices ------------------------------------------------------------------------------

const avisAbonnes = new Set();

export function surAvis(rappel) {
  avisAbonnes.add(rappel);
}

export function aviser(texte, genre = "info") {
  for (const rappel of avisAbonnes) rappel(String(texte), genre);
}

// Runs a command; its refusal becomes a notice. Answers the result, or undefined.
export async function commande(nom, args = {}) {
  try {
    return await invoquer(nom, args);
  } catch (erreur) {
    aviser(erreur, "erreur");
    return undefined;
  }
}

// ---- Texts ----------------------------------------------------------------------------------

export const PHASES = {
  sonne: "Appel entrant",
  numerotation: "Numérotation…",
  en_cours: "En cours",
  attente: "En attente",
  transfert: "Transfert",
  termine: "Terminé",
};

// The phase as the user reads it: a dialled call whose callee's phone rings says so.
export function phaseAppel(appel) {
  if (appel.phase === "numerotation" && appel.sonnerieDistante) return "Ça sonne…";
  return PHASES[appel.phase] ?? appel.phase;
}

export const INSCRIPTIONS = {
  non_configure: "Aucun compte configuré",
  demarrage: "Démarrage du moteur SIP…",
  inscription: "Inscription…",
  inscrit: "En ligne",
  echec: "Échec de l'inscription",
  moteur_absent: "Moteur SIP absent",
};

export function appelsOuverts(e) {
  return (e?.appels ?? []).filter((a) => a.phase !== "termine");
}

export function libelleAppel(appel) {
  return appel.nom || appel.numero || "Numéro masqué";
}

// "m:ss" or "h:mm:ss" from a number of seconds.
export function dureeTexte(secondes) {
  const h = Math.floor(secondes / 3600);
  const m = Math.floor((secondes % 3600) / 60);
  const s = String(secondes % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// The same since an RFC 3339 time.
export function duree(depuis) {
  if (!depuis) return "";
  return dureeTexte(Math.max(0, Math.floor((Date.now() - Date.parse(depuis)) / 1000)));
}
