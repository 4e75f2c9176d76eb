// The switchboard's messaging: conversations by organisation and thread with their unread
// counts, one thread at a time with its messages (reactions, edit, delete, taking charge, the
// attachments saved among the downloads, voice messages played, an SMS or a call back to the
// caller of a call message), and the composer (text, a file, a voice message recorded here).
// The view reads the kept messages again whenever the program's messaging revision moves.

import { ecouter, invoquer } from "./pont.js";
import { el, entreeEnvoie, vider } from "./dom.js";
import { aviser, commande, surEtat } from "./etat.js";
import { confirmer, demander } from "./dialogue.js";

const REACTIONS = ["👍", "❤️", "😂", "🙏", "✅"];
const ONDES_MAX = 64;
const DELAI_MICRO_MS = 8000;

function idClient() {
  const o = crypto.getRandomValues(new Uint8Array(16));
  return [...o].map((b) => b.toString(16).padStart(2, "0")).join("");
}

function base64(octets) {
  let binaire = "";
  for (let i = 0; i < octets.length; i += 0x8000) binaire += String.fromCharCode(...octets.subarray(i, i + 0x8000));
  return btoa(binaire);
}

function octetsDe(texte) {
  const binaire = atob(texte);
  const o = new Uint8Array(binaire.length);
  for (let i = 0; i < binaire.length; i++) o[i] = binaire.charCodeAt(i);
  return o;
}

function heure(texte) {
  const t = Date.parse(texte);
  if (Number.isNaN(t)) return texte ?? "";
  return new Date(t).toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
}

const nonLu = (m) => m.lu === false && !m.auteur.moi;

// Who wrote a message: the user's own say "Moi", as in the personal space; a colleague's, the
// signature they chose, else the person using a shared station, else the station's name.
function signataire(auteur) {
  if (auteur.moi) return "Moi";
  return auteur.signature?.trim() || auteur.occupant?.nom?.trim() || auteur.libelle;
}

// A message without text that carries a voice message or files reads as what it carries.
function apercu(m) {
  if (m.texte) return m.texte;
  if (m.vocal) return "Message vocal";
  if (m.pieces?.length) return m.pieces.map((p) => p.nom).join(", ");
  return m.illisible ? "Message illisible" : "";
}

// The threads in the order of their last message, newest first, grouped by organisation.
function conversations(messages) {
  const fils = new Map();
  for (const m of messages) {
    const cle = `${m.organisation ?? ""}\u0000${m.fil}`;
    if (!fils.has(cle)) fils.set(cle, { fil: m.fil, organisation: m.organisation, messages: [] });
    fils.get(cle).messages.push(m);
  }
  const liste = [...fils.values()];
  for (const f of liste) {
    f.dernier = f.messages[f.messages.length - 1];
    f.nonLus = f.messages.filter(nonLu).length;
    const autre = [...f.messages].reverse().find((m) => !m.auteur.moi);
    f.titre = autre ? signataire(autre.auteur) : f.fil;
  }
  liste.sort((a, b) => (Date.parse(b.dernier.envoyeLe) || 0) - (Date.parse(a.dernier.envoyeLe) || 0));
  return liste;
}

export function vueMessagerie(section) {
  const listeFils = el("ul", { class: "fils", "aria-label": "Conversations" });
  const titre = el("h2", { class: "titre-fil" }, "Messagerie");
  const filMessages = el("ol", { class: "messages-fil", "aria-live": "polite" });
  const citation = el("div", { class: "citation-envoi", hidden: true });
  const zoneTexte = el("textarea", { id: "texte-message", rows: "2", "aria-label": "Message", placeholder: "Écrire un message…" });
  const boutonEnvoyer = el("button", { type: "submit", class: "principal" }, "Envoyer");
  const choixFichier = el("input", { type: "file", id: "fichier-message", hidden: true });
  const boutonFichier = el("button", { type: "button", class: "joindre" }, "Joindre un fichier");
  const boutonVocal = el("button", { type: "button", class: "vocal" }, "Message vocal");
  const composeur = el("form", { class: "composeur", "aria-label": "Écrire" },
    citation, zoneTexte, el("div", { class: "actions" }, boutonEnvoyer, boutonFichier, boutonVocal, choixFichier));
  const vide = el("p", { class: "discret vide" }, "Aucun message du standard pour l’instant.");
  const fil = el("section", { class: "fil carte", "aria-label": "Conversation" }, titre, filMessages, composeur);
  section.append(el("div", { class: "messagerie" }, el("nav", { class: "liste-fils carte", "aria-label": "Fils" }, vide, listeFils), fil));

  let vue = { messages: [], nonLus: 0 };
  let revision = null;
  let ouvert = null; // {fil, organisation}
  let reponseA = null;
  let visible = false;

  async function relire() {
    const v = await invoquer("messagerie").catch(() => null);
    if (!v) return;
    vue = v;
    dessiner();
  }

  function filOuvert() {
    if (!ouvert) return null;
    return conversations(vue.messages).find((f) => f.fil === ouvert.fil && f.organisation === ouvert.organisation) ?? null;
  }

  function dessiner() {
    const fils = conversations(vue.messages);
    vide.hidden = fils.length > 0;
    vider(listeFils);
    let organisation;
    for (const f of fils) {
      if (f.organisation !== organisation && fils.some((x) => x.organisation !== f.organisation)) {
        organisation = f.organisation;
        listeFils.append(el("li", { class: "organisation discret" }, organisation || "Ce poste"));
      }
      const actif = ouvert && f.fil === ouvert.fil && f.organisation === ouvert.organisation;
      listeFils.append(el("li", {},
        el("button", { type: "button", class: `fil-bouton${actif ? " actif" : ""}`, "data-fil": f.fil,
          onclick: () => ouvrir(f) },
          el("span", { class: "nom" }, f.titre),
          f.nonLus ? el("span", { class: "compteur" }, String(f.nonLus)) : null,
          el("span", { class: "extrait discret" }, apercu(f.dernier)))));
    }
    const courant = filOuvert();
    fil.hidden = !courant && !ouvert;
    vider(filMessages);
    if (!courant) return;
    titre.textContent = courant.titre;
    for (const m of courant.messages) filMessages.append(ligneMessage(m));
    marquerLus(courant);
  }

  function marquerLus(f) {
    if (!visible) return;
    const ids = f.messages.filter(nonLu).map((m) => m.id);
    if (ids.length) commande("marquer_messages_lus", { ids });
  }

  function ouvrir(f) {
    ouvert = { fil: f.fil, organisation: f.organisation };
    reponseA = null;
    citation.hidden = true;
    invoquer("fil_affiche", { fil: f.fil }).catch(() => {});
    dessiner();
  }

  function ligneMessage(m) {
    const corps = el("div", { class: "corps-message" });
    if (m.reponseA) corps.append(el("blockquote", { class: "discret" }, `${m.reponseA.auteur} : ${m.reponseA.extrait}`));
    // A file or a voice message sent without a word is named by what it carries, below.
    if (m.texte || !(m.vocal || m.pieces?.length))
      corps.append(el("p", { class: `texte${m.supprime || m.illisible ? " discret" : ""}` }, m.texte ?? "Message illisible"));
    if (m.modifie && !m.supprime) corps.append(el("span", { class: "discret modifie" }, "modifié"));
    if (m.vocal) corps.append(el("button", { type: "button", class: "ecouter", onclick: () => ecouterVocal(m) },
      `Écouter (${Math.round(m.vocal.dureeMs / 1000)} s)`));
    for (const p of m.pieces) {
      corps.append(el("div", { class: "piece" }, el("span", {}, p.nom),
        el("button", { type: "button", class: "enregistrer", onclick: () => enregistrer(m, p) }, "Enregistrer")));
    }
    // The reactions follow the choice of a reaction on a line of their own, which that choice
    // keeps open: a first reaction given never pushes the buttons below down.
    const reactions = el("div", { class: "reactions" });
    if (!m.supprime) {
      const choix = el("select", { "aria-label": "Réagir", class: "reagir" },
        el("option", { value: "" }, "Réagir"), REACTIONS.map((e) => el("option", { value: e }, e)));
      choix.addEventListener("change", () => {
        if (choix.value) commande("reagir_message", { id: m.id, emoji: choix.value, ajouter: true });
        choix.value = "";
      });
      reactions.append(choix);
    }
    for (const r of m.reactions) {
      reactions.append(el("button", { type: "button", class: `reaction${r.moi ? " moi" : ""}`, "aria-pressed": String(r.moi),
        onclick: () => commande("reagir_message", { id: m.id, emoji: r.emoji, ajouter: !r.moi }) }, `${r.emoji} ${r.nombre}`));
    }
    const actions = el("div", { class: "actions-message" });
    if (m.peut?.repondre) actions.append(el("button", { type: "button", class: "repondre", onclick: () => repondre(m) }, "Répondre"));
    if (m.peut?.modifier) actions.append(el("button", { type: "button", class: "modifier", onclick: () => modifier(m) }, "Modifier"));
    if (m.peut?.supprimer) actions.append(el("button", { type: "button", class: "supprimer",
      onclick: async () => {
        if (await confirmer({ titre: "Supprimer ce message ?", action: "Supprimer", danger: true }))
          commande("supprimer_message", { id: m.id });
      } }, "Supprimer"));
    if (m.appel?.rappel?.disponible) actions.append(el("button", { type: "button", class: "rappeler",
      onclick: () => commande("rappeler_patient", { id: m.id }) }, "Rappeler"));
    if (m.appel?.sms) {
      if (m.appel.sms.disponible) actions.append(el("button", { type: "button", class: "sms", onclick: () => sms(m) }, "SMS au patient"));
      else if (m.appel.sms.raison) corps.append(el("p", { class: "discret" }, m.appel.sms.raison));
    }
    // Taking charge comes last on its line, and who took it shows in the button's place: the
    // other buttons stay where the pointer found them.
    if (m.action) {
      const prise = m.action.prise;
      // Who took it shows in the button's own room (app.css keeps it), and in what is left of the
      // line: a text longer than the button would otherwise start a line of its own, or a shorter
      // one close one, and move every message below.
      const qui = !prise ? null : m.action.parMoi ? "Vous vous en occupez." : `Pris par ${prise.libelle || prise.poste}.`;
      if (qui) actions.append(el("span", { class: "prise discret", title: qui }, el("span", { class: "texte-prise" }, qui)));
      else actions.append(el("button", { type: "button", class: "prendre", onclick: async () => {
        const r = await commande("prendre_message", { id: m.id });
        if (r) aviser(r);
      } }, "Je m’en occupe"));
    }
    return el("li", { class: `message${m.auteur.moi ? " moi" : ""}${nonLu(m) ? " non-lu" : ""}`, "data-id": m.id },
      el("div", { class: "entete-message" }, el("strong", {}, signataire(m.auteur)), el("span", { class: "discret" }, heure(m.envoyeLe))),
      corps, reactions, actions);
  }

  function repondre(m) {
    reponseA = m.id;
    vider(citation).append(`Réponse à ${signataire(m.auteur)} `,
      el("button", { type: "button", onclick: () => { reponseA = null; citation.hidden = true; } }, "Annuler"));
    citation.hidden = false;
    zoneTexte.focus();
  }

  async function modifier(m) {
    const texte = await demander({ titre: "Modifier le message", initial: m.texte ?? "", action: "Enregistrer" });
    if (texte !== null) await commande("modifier_message", { id: m.id, texte });
  }

  async function sms(m) {
    const texte = await demander({ titre: `SMS à ${m.appel.titre || "l’appelant"}`, texte: "320 caractères au plus.",
      action: "Envoyer" });
    if (texte === null) return;
    const r = await commande("sms_patient", { id: m.id, texte });
    if (r) aviser(r);
  }

  async function enregistrer(m, p) {
    const chemin = await commande("enregistrer_piece", { id: m.id, piece: p.id });
    if (chemin) aviser(`Enregistré : ${chemin}`);
  }

  async function ecouterVocal(m) {
    const v = await commande("lire_vocal", { id: m.id });
    if (!v) return;
    const lecteur = new Audio(URL.createObjectURL(new Blob([octetsDe(v.audio)], { type: v.mime })));
    lecteur.addEventListener("ended", () => URL.revokeObjectURL(lecteur.src));
    lecteur.play().catch(() => aviser("Ce message vocal ne se lit pas ici.", "erreur"));
  }

  function destinataire() {
    return { type: "fil", cle: ouvert.fil };
  }

  // Sends and then shows the thread as the switchboard stored it.
  async function envoyer(nom, args) {
    const message = await commande(nom, { destinataire: destinataire(), idClient: idClient(),
      organisation: ouvert.organisation ?? null, reponseA, ...args });
    if (!message) return false;
    reponseA = null;
    citation.hidden = true;
    await relire();
    return true;
  }

  composeur.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!ouvert || boutonEnvoyer.disabled || !zoneTexte.value.trim()) return;
    boutonEnvoyer.disabled = true;
    if (await envoyer("envoyer_message", { texte: zoneTexte.value })) zoneTexte.value = "";
    boutonEnvoyer.disabled = false;
  });
  entreeEnvoie(zoneTexte, composeur);
  boutonFichier.addEventListener("click", () => choixFichier.click());
  choixFichier.addEventListener("change", async () => {
    const f = choixFichier.files[0];
    choixFichier.value = "";
    if (!f || !ouvert) return;
    const octets = new Uint8Array(await f.arrayBuffer());
    const legende = zoneTexte.value.trim();
    if (await envoyer("envoyer_piece", { fichier: base64(octets), nom: f.name, texte: legende || null }) && legende)
      zoneTexte.value = "";
  });

  // A voice message is offered only where the web view can record one at all.
  boutonVocal.hidden = !(navigator.mediaDevices?.getUserMedia && window.MediaRecorder);

  // The voice message: the microphone through MediaRecorder, at most two minutes, with a
  // waveform of at most 64 levels (0 to 100).
  let enregistreur = null;
  boutonVocal.addEventListener("click", async () => {
    if (enregistreur) {
      enregistreur.stop();
      return;
    }
    if (!ouvert) return;
    // The web view may leave the request unanswered when no microphone is there: past a few
    // seconds it counts as refused, and a microphone opened later is closed at once.
    let flux;
    const demande = (async () => navigator.mediaDevices.getUserMedia({ audio: true }))();
    try {
      flux = await Promise.race([demande,
        new Promise((_, refuser) => setTimeout(() => refuser(new Error("sans réponse")), DELAI_MICRO_MS))]);
    } catch {
      demande.then((f) => f.getTracks().forEach((piste) => piste.stop()), () => {});
      aviser("Le micro n’est pas disponible.", "erreur");
      return;
    }
    const morceaux = [];
    const niveaux = [];
    const contexte = new AudioContext();
    const analyseur = contexte.createAnalyser();
    contexte.createMediaStreamSource(flux).connect(analyseur);
    const echantillon = new Uint8Array(analyseur.fftSize);
    const releve = setInterval(() => {
      analyseur.getByteTimeDomainData(echantillon);
      let max = 0;
      for (const v of echantillon) max = Math.max(max, Math.abs(v - 128));
      niveaux.push(Math.min(100, Math.round(max / 1.28)));
    }, 250);
    const debut = performance.now();
    enregistreur = new MediaRecorder(flux);
    const fin = setTimeout(() => enregistreur?.stop(), 120_000);
    enregistreur.addEventListener("dataavailable", (e) => morceaux.push(e.data));
    enregistreur.addEventListener("stop", async () => {
      clearTimeout(fin);
      clearInterval(releve);
      const type = enregistreur.mimeType;
      enregistreur = null;
      boutonVocal.textContent = "Message vocal";
      for (const piste of flux.getTracks()) piste.stop();
      contexte.close();
      const dureeMs = Math.min(120_000, Math.round(performance.now() - debut));
      const pas = Math.max(1, Math.ceil(niveaux.length / ONDES_MAX));
      const ondes = niveaux.filter((_, i) => i % pas === 0).slice(0, ONDES_MAX);
      const octets = new Uint8Array(await new Blob(morceaux, { type }).arrayBuffer());
      await envoyer("envoyer_vocal", { audio: base64(octets), dureeMs, ondes });
    });
    enregistreur.start(500);
    boutonVocal.textContent = "Arrêter et envoyer";
  });

  // In the foreground or not: the program holds the message feed open while the view shows.
  new MutationObserver(() => {
    const maintenant = !section.hidden;
    if (maintenant === visible) return;
    visible = maintenant;
    invoquer("messagerie_premier_plan", { visible }).catch(() => {});
    if (visible) {
      relire();
    } else {
      invoquer("fil_affiche", { fil: null }).catch(() => {});
    }
  }).observe(section, { attributes: true, attributeFilter: ["hidden"] });

  ecouter("ouvrir_fil", (cle) => {
    const f = conversations(vue.messages).find((x) => x.fil === cle);
    if (f) ouvrir(f);
  });

  surEtat((e) => {
    const m = e?.poste?.messagerie;
    if (!m) return;
    if (m.revision !== revision) {
      revision = m.revision;
      relire();
    }
  });
}
