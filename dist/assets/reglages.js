// The settings view, in sections chosen from its own list: the two accounts, the general
// settings (look, recording, ring volume, microphone gain), the audio devices and the ring's tune,
// the network (with the TURN password
// shown as the mask while one is stored) and forwarding (all calls, or unanswered calls to the
// mobile), the system side (global shortcuts, launch at log-on, the mini window kept on top) and
// the program's updates.
// Each form sends only its own members. The theme applies as soon as it is chosen.

import { el, vider } from "./dom.js";
import { appliquerTheme, aviser, commande, etat, surEtat } from "./etat.js";
import { formulaireCompteSip, formulaireStandard } from "./comptes.js";
import { sectionPoste } from "./poste.js";
import { sectionSecurite } from "./securite.js";
import { sectionMaj } from "./maj.js";

export function entree(id, libelle, attributs = {}) {
  const e = el("input", { id, autocomplete: "off", ...attributs });
  return [e, el("label", { for: id }, el("span", {}, libelle), e)];
}

function choix(id, libelle, options) {
  const e = el("select", { id }, options.map(([v, t]) => el("option", { value: v }, t)));
  return [e, el("label", { for: id }, el("span", {}, libelle), e)];
}

// A form that follows the snapshot until edited, and sends what `envoyer` builds. A refused
// change stays in the form to be corrected, unless `siRefus` shows what is in force instead.
export function formulaire(classe, titre, lignes, envoyer, siRefus = null) {
  const f = el("form", { class: `carte reglages ${classe}`, "aria-label": titre },
    el("h2", {}, titre), el("div", { class: "champs" }, lignes.map(([, l]) => l)),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "principal" }, "Enregistrer")));
  let modifie = false;
  f.addEventListener("input", () => { modifie = true; });
  f.addEventListener("change", () => { modifie = true; });
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    if ((await envoyer()) !== undefined) {
      modifie = false;
      aviser("Réglages enregistrés.");
    } else if (siRefus) {
      modifie = false;
      siRefus();
    }
  });
  return { noeud: f, modifie: () => modifie };
}

const SECTIONS = [
  ["compte-sip", "Compte SIP"],
  ["standard", "Standard"],
  ["poste", "Poste"],
  ["general", "Général"],
  ["audio", "Audio"],
  ["reseau", "Réseau"],
  ["renvois", "Renvois"],
  ["securite", "Sécurité"],
  ["systeme", "Raccourcis"],
  ["maj", "Mise à jour"],
];

// The global shortcuts, in the settings' order.
const RACCOURCIS = [
  ["decrocher", "Décrocher"],
  ["raccrocher", "Raccrocher"],
  ["muet", "Couper le micro"],
  ["composer", "Ouvrir le clavier"],
  ["transferer", "Transférer"],
];

export function vueReglages(section) {
  const menu = el("nav", { class: "sections", "aria-label": "Sections des réglages" });
  const contenu = el("div", { class: "contenu-reglages" });
  const blocs = new Map();
  for (const [id, titre] of SECTIONS) {
    const bloc = el("div", { class: `section-reglages section-${id}`, hidden: true });
    const bouton = el("button", { type: "button", "data-section": id, onclick: () => ouvrir(id) }, titre);
    menu.append(bouton);
    contenu.append(bloc);
    blocs.set(id, { bloc, bouton });
  }
  section.append(el("div", { class: "reglages-cadre" }, menu, contenu));
  function ouvrir(id) {
    for (const [nom, { bloc, bouton }] of blocs) {
      bloc.hidden = nom !== id;
      bouton.classList.toggle("actif", nom === id);
      bouton.setAttribute("aria-current", nom === id ? "true" : "false");
    }
    blocs.get(id).bloc.dispatchEvent(new CustomEvent("ouverte"));
  }
  ouvrir("compte-sip");

  formulaireCompteSip(blocs.get("compte-sip").bloc);
  formulaireStandard(blocs.get("standard").bloc);
  sectionPoste(blocs.get("poste").bloc);
  sectionSecurite(blocs.get("securite").bloc);
  sectionMaj(blocs.get("maj").bloc);

  const [theme, lTheme] = choix("reglage-theme", "Thème",
    [["systeme", "Système"], ["clair", "Clair"], ["sombre", "Sombre"]]);
  const [enregistrement, lEnr] = choix("reglage-enregistrement", "Enregistrement des appels",
    [["jamais", "Jamais"], ["demande", "À la demande"], ["toujours", "Toujours"]]);
  const [volume, lVolume] = entree("reglage-volume", "Volume de la sonnerie", { type: "number", min: 0, max: 100 });
  const [gain, lGain] = entree("reglage-gain", "Gain du micro (dB)", { type: "number", min: -30, max: 30 });
  const general = formulaire("reglages-general", "Général", [[theme, lTheme], [enregistrement, lEnr],
    [volume, lVolume], [gain, lGain]], () => commande("modifier_reglages", { reglages: {
    theme: theme.value, enregistrement: enregistrement.value,
    volumeSonnerie: Number(volume.value), gainMicro: Number(gain.value),
  } }));
  // The look follows the choice at once and is kept at once: it needs no engine restart, and the
  // rest of the form stays as it was.
  theme.addEventListener("input", (e) => e.stopPropagation());
  theme.addEventListener("change", async (e) => {
    e.stopPropagation();
    appliquerTheme(theme.value);
    if ((await commande("modifier_reglages", { reglages: { theme: theme.value } })) !== undefined)
      aviser("Réglages enregistrés.");
  });
  blocs.get("general").bloc.append(general.noeud);

  // The devices the settings name, from the lists the program found; "" is the system's default.
  // A chosen device that is no longer there stays chosen, marked absent.
  const [micro, lMicro] = choix("audio-micro", "Micro", []);
  const [hautParleur, lHautParleur] = choix("audio-haut-parleur", "Haut-parleur", []);
  const [sonnerie, lSonnerie] = choix("audio-sonnerie", "Sonnerie sur", []);
  const [motif, lMotif] = choix("audio-motif", "Mélodie de la sonnerie",
    [["carillon", "Carillon"], ["classique", "Classique"], ["douce", "Douce"]]);
  const audio = formulaire("reglages-audio", "Audio", [[micro, lMicro], [hautParleur, lHautParleur], [sonnerie, lSonnerie],
    [motif, lMotif]], () => commande("modifier_reglages", { reglages: {
    peripheriques: { micro: micro.value || null, hautParleur: hautParleur.value || null, sonnerie: sonnerie.value || null },
    sonnerieMotif: motif.value,
  } }));
  const relire = el("button", { type: "button", class: "relire-peripheriques" }, "Relire les périphériques");
  relire.addEventListener("click", async () => {
    relire.disabled = true;
    await commande("rafraichir_peripheriques");
    relire.disabled = false;
  });
  audio.noeud.querySelector(".actions").append(relire);
  blocs.get("audio").bloc.append(audio.noeud);
  let dernierAudio = null;
  function remplirPeripheriques(select, liste, choisi) {
    vider(select).append(el("option", { value: "" }, "Par défaut du système"),
      ...liste.map((p) => el("option", { value: p.id }, p.nom || p.id)));
    if (choisi && !liste.some((p) => p.id === choisi)) select.append(el("option", { value: choisi }, `${choisi} (absent)`));
    select.value = choisi ?? "";
  }

  const [stun, lStun] = entree("reseau-stun", "Serveur STUN");
  const [turn, lTurn] = entree("reseau-turn", "Serveur TURN");
  const [turnUtilisateur, lTurnU] = entree("reseau-turn-utilisateur", "Utilisateur TURN");
  const [turnMotDePasse, lTurnP] = entree("reseau-turn-mot-de-passe", "Mot de passe TURN", { type: "password" });
  const [keepalive, lKeep] = entree("reseau-keepalive", "Maintien de connexion (s)", { type: "number", min: 0 });
  const [ice, lIce] = entree("reseau-ice", "ICE", { type: "checkbox" });
  // The whole network part goes together, the password as the mask when untouched.
  const reseau = formulaire("reglages-reseau", "Réseau", [[stun, lStun], [turn, lTurn], [turnUtilisateur, lTurnU],
    [turnMotDePasse, lTurnP], [keepalive, lKeep], [ice, lIce]], () => commande("modifier_reglages", { reglages: {
    reseau: {
      stun: stun.value.trim(), turn: turn.value.trim(), turnUtilisateur: turnUtilisateur.value,
      turnMotDePasse: turnMotDePasse.value, keepalive: Number(keepalive.value) || 0, ice: ice.checked,
    },
  } }));
  blocs.get("reseau").bloc.append(reseau.noeud);

  const [renvoi, lRenvoi] = entree("renvoi-numero", "Renvoyer tous les appels vers", { type: "tel" });
  // A forwarding the engine refused is not in force: the field shows the one that is.
  const renvoiForm = formulaire("reglages-renvoi", "Renvoi d'appels", [[renvoi, lRenvoi]],
    () => commande("renvoi", { numero: renvoi.value }), () => { renvoi.value = etat()?.reglages?.renvoi ?? ""; });
  const [mobile, lMobile] = entree("renvoi-mobile", "Mobile", { type: "tel" });
  const [mobileActif, lMobileActif] = entree("renvoi-mobile-actif", "Renvoyer vers le mobile sans réponse",
    { type: "checkbox" });
  const mobileForm = formulaire("reglages-mobile", "Mobile", [[mobile, lMobile], [mobileActif, lMobileActif]],
    () => commande("renvoi_mobile", { mobile: mobile.value, actif: mobileActif.checked }));
  vider(blocs.get("renvois").bloc).append(renvoiForm.noeud, mobileForm.noeud);

  // Shortcuts work in the whole session while the program runs; an empty field has none.
  const touches = RACCOURCIS.map(([cle, libelle]) => [cle, ...entree(`raccourci-${cle}`, libelle,
    { placeholder: "Ctrl+Alt+…", spellcheck: "false" })]);
  const [demarrage, lDemarrage] = entree("reglage-demarrage", "Lancer à l’ouverture de session", { type: "checkbox" });
  const [miniDessus, lMiniDessus] = entree("reglage-mini-dessus", "Garder la mini-fenêtre au premier plan",
    { type: "checkbox" });
  const systeme = formulaire("reglages-systeme", "Raccourcis et démarrage",
    [...touches.map(([, e, l]) => [e, l]), [demarrage, lDemarrage], [miniDessus, lMiniDessus]],
    () => commande("modifier_reglages", { reglages: {
      raccourcis: Object.fromEntries(touches.map(([cle, e]) => [cle, e.value.trim()])),
      demarrerAvecWindows: demarrage.checked, miniToujoursDessus: miniDessus.checked,
    } }));
  blocs.get("systeme").bloc.append(systeme.noeud,
    el("p", { class: "discret" }, "Les raccourcis globaux demandent une session X11 ; un raccourci déjà pris par un autre programme reste sans effet."));

  surEtat((e) => {
    const r = e?.reglages;
    if (!r) return;
    if (!general.modifie()) {
      theme.value = r.theme;
      enregistrement.value = r.enregistrement;
      volume.value = r.volumeSonnerie;
      gain.value = r.gainMicro;
    }
    // Redrawn only when the lists or the choices changed: an open list stays open.
    const signatureAudio = JSON.stringify([e.peripheriques?.micros, e.peripheriques?.hautParleurs, r.peripheriques, r.sonnerieMotif]);
    if (!audio.modifie() && signatureAudio !== dernierAudio) {
      dernierAudio = signatureAudio;
      const p = e.peripheriques ?? {};
      remplirPeripheriques(micro, p.micros ?? [], r.peripheriques?.micro);
      remplirPeripheriques(hautParleur, p.hautParleurs ?? [], r.peripheriques?.hautParleur);
      remplirPeripheriques(sonnerie, p.hautParleurs ?? [], r.peripheriques?.sonnerie);
      motif.value = ["carillon", "classique", "douce"].includes(r.sonnerieMotif) ? r.sonnerieMotif : "carillon";
    }
    if (!reseau.modifie()) {
      stun.value = r.reseau?.stun ?? "";
      turn.value = r.reseau?.turn ?? "";
      turnUtilisateur.value = r.reseau?.turnUtilisateur ?? "";
      turnMotDePasse.value = r.reseau?.turnMotDePasse ?? "";
      keepalive.value = r.reseau?.keepalive ?? 0;
      ice.checked = Boolean(r.reseau?.ice);
    }
    if (!renvoiForm.modifie()) renvoi.value = r.renvoi ?? "";
    if (!systeme.modifie()) {
      for (const [cle, e] of touches) e.value = r.raccourcis?.[cle] ?? "";
      demarrage.checked = Boolean(r.demarrerAvecWindows);
      miniDessus.checked = Boolean(r.miniToujoursDessus);
    }
    if (!mobileForm.modifie()) {
      mobile.value = r.mobileRenvoi ?? "";
      mobileActif.checked = Boolean(r.renvoiMobileSiSansReponse);
    }
  });
}
