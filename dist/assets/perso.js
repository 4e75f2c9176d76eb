// The personal space: end-to-end encrypted conversations with other accounts (one-to-one and
// groups). The user opens the space with the account session; the view then keeps a long
// synchronisation running, through which new messages and membership changes arrive as events.
// It lists the conversations this device follows, one conversation at a time with its messages
// and their states, the search over the local history, and adding or removing members.

import { invoquer } from "./pont.js";
import { el, entreeEnvoie, vider } from "./dom.js";
import { aviser, commande } from "./etat.js";
import { contenusPerso } from "./perso_contenus.js";
import { completerGroupes, panneauAppareils, panneauAttente } from "./perso_appareils.js";

const CLE_CONVERSATIONS = "perso-conversations";
// The accounts the user named when creating a conversation, by conversation: its name until the
// others have written.
const CLE_INVITES = "perso-invites";

function heure(ms) {
  return new Date(ms).toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
}

function nouvelIdentifiant() {
  const o = crypto.getRandomValues(new Uint8Array(12));
  return "conv_" + [...o].map((b) => b.toString(16).padStart(2, "0")).join("");
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

export function vuePerso(section) {
  const statut = el("p", { class: "statut-perso discret" }, "L’espace Personnel n’est pas ouvert sur cet appareil.");
  const boutonOuvrir = el("button", { type: "button", class: "principal ouvrir-perso" }, "Ouvrir l’espace Personnel");
  const recherche = el("input", { type: "search", id: "recherche-perso", "aria-label": "Rechercher dans les messages",
    placeholder: "Rechercher…" });
  const resultats = el("ol", { class: "resultats-perso messages-fil", hidden: true, "aria-label": "Résultats" });
  const listeConversations = el("ul", { class: "fils", "aria-label": "Conversations personnelles" });
  const champMembres = el("input", { id: "membres-perso", "aria-label": "Comptes des participants", placeholder: "Comptes, séparés par des virgules" });
  const creation = el("form", { class: "creation-perso", "aria-label": "Nouvelle conversation" },
    champMembres, el("button", { type: "submit" }, "Nouvelle conversation"));
  const vide = el("p", { class: "discret vide" }, "Aucune conversation pour l’instant.");
  const titre = el("h2", { class: "titre-fil" }, "Conversation");
  const lignesMembres = el("p", { class: "membres-perso discret" });
  const champCompte = el("input", { id: "compte-membre-perso", "aria-label": "Compte", placeholder: "Compte" });
  const boutonAjouter = el("button", { type: "button", class: "ajouter-membre" }, "Ajouter");
  const boutonRetirer = el("button", { type: "button", class: "retirer-membre" }, "Retirer");
  const gestion = el("div", { class: "gestion-membres" }, champCompte, boutonAjouter, boutonRetirer);
  const filMessages = el("ol", { class: "messages-fil", "aria-live": "polite" });
  const zoneTexte = el("textarea", { id: "texte-perso", rows: "2", "aria-label": "Message", placeholder: "Écrire un message chiffré…" });
  const composeur = el("form", { class: "composeur", "aria-label": "Écrire" },
    zoneTexte, el("div", { class: "actions" }, el("button", { type: "submit", class: "principal" }, "Envoyer")));
  const contenus = contenusPerso({
    contexte: () => ({ conversation: ouverte, appareil, messages: affiches }),
    apresEnvoi: async () => {
      await dessinerListe();
      await dessinerFil();
    },
  });
  composeur.querySelector(".actions").prepend(contenus.choixFichier, contenus.boutonJoindre);
  const fil = el("section", { class: "fil carte", "aria-label": "Conversation personnelle", hidden: true },
    titre, lignesMembres, gestion, contenus.panneau, filMessages, composeur);
  const liste = el("nav", { class: "liste-fils carte", "aria-label": "Conversations" }, recherche, resultats, creation, vide, listeConversations);
  const espace = el("div", { class: "messagerie", hidden: true }, liste, fil);
  const attente = el("div", { class: "attente-perso", hidden: true });
  const appareils = el("div", { class: "appareils-perso", hidden: true });
  section.append(el("div", { class: "entete-perso" }, statut, boutonOuvrir), attente, espace, appareils);

  let appareil = null;
  // The account the space is open for: what any of its devices wrote is the user's own.
  let compte = null;
  const deMoi = (m) => m.appareilId === appareil || (compte !== null && m.compteId === compte);
  let ouverte = null;
  let synchronisation = false;
  // The messages of the open conversation as last drawn.
  let affiches = [];
  // Per conversation: the member changes seen, and the messages on their way.
  const changements = new Map();
  const envois = new Map();

  function connues() {
    try {
      return JSON.parse(localStorage.getItem(`${CLE_CONVERSATIONS}-${appareil}`) ?? "[]");
    } catch {
      return [];
    }
  }
  function invites() {
    try {
      return JSON.parse(localStorage.getItem(`${CLE_INVITES}-${appareil}`) ?? "{}");
    } catch {
      return {};
    }
  }
  function retenirInvites(id, membres) {
    localStorage.setItem(`${CLE_INVITES}-${appareil}`, JSON.stringify({ ...invites(), [id]: membres }));
  }
  // Conversations are named after the other party: the accounts that wrote in it other than the
  // user's own (written from this device or another of the user's), else those the user invited.
  const noms = new Map();
  function nomConversation(id) {
    return noms.get(id) ?? "Nouvelle conversation";
  }

  function retenir(id) {
    const ids = connues();
    if (ids.includes(id)) return;
    ids.push(id);
    localStorage.setItem(`${CLE_CONVERSATIONS}-${appareil}`, JSON.stringify(ids));
  }

  async function rassembler() {
    const messages = (await invoquer("e2e_chercher", { texte: "" }).catch(() => [])) ?? [];
    for (const m of messages) retenir(m.conversationId);
    const derniers = new Map();
    for (const m of messages) derniers.set(m.conversationId, m);
    const autres = new Map();
    for (const m of messages) {
      if (deMoi(m) || !m.compteId) continue;
      if (!autres.has(m.conversationId)) autres.set(m.conversationId, new Set());
      autres.get(m.conversationId).add(m.compteId);
    }
    const invitesConnus = invites();
    for (const id of connues()) {
      const liste = autres.has(id) ? [...autres.get(id)] : invitesConnus[id] ?? [];
      if (liste.length) noms.set(id, liste.join(", "));
    }
    return connues().map((id) => ({ id, dernier: derniers.get(id) }));
  }

  async function dessinerListe() {
    const conversations = await rassembler();
    vide.hidden = conversations.length > 0;
    vider(listeConversations);
    for (const c of conversations) {
      const nom = nomConversation(c.id);
      const extrait = c.dernier ? `${deMoi(c.dernier) ? "Moi" : c.dernier.compteId} : ${c.dernier.contenu}` : "";
      listeConversations.append(el("li", {},
        el("button", { type: "button", class: `fil-bouton${c.id === ouverte ? " actif" : ""}`, "data-conversation": c.id,
          title: `${nom} : ${extrait}`, onclick: () => ouvrir(c.id) },
          el("span", { class: "nom" }, nom),
          el("span", { class: "extrait discret" }, extrait))));
    }
  }

  function ligneMessage(m, etatMessage) {
    const moi = deMoi(m);
    const corps = el("div", { class: "corps-message" });
    const ligne = el("li", { class: `message${moi ? " moi" : ""}`, "data-id": m.idClient },
      el("div", { class: "entete-message" }, el("strong", {}, moi ? "Moi" : m.compteId),
        el("span", { class: "discret" }, heure(m.horodatage)),
        el("span", { class: "etat-message discret" }, etatMessage)),
      corps);
    // Every received message is judged before it is read; a file's image waits for its verdict.
    const verdict = !moi && m.idClient ? contenus.moderer(ligne, m) : undefined;
    corps.append(m.genre === "piece" ? contenus.corpsPiece(m, verdict) : el("p", { class: "texte" }, m.contenu));
    return ligne;
  }

  async function dessinerFil() {
    fil.hidden = !ouverte;
    if (!ouverte) return;
    titre.textContent = nomConversation(ouverte);
    const messages = (await invoquer("e2e_historique", { conversationId: ouverte }).catch((e) => {
      aviser(e, "erreur");
      return [];
    })) ?? [];
    affiches = messages;
    vider(filMessages);
    for (const c of changements.get(ouverte) ?? []) filMessages.append(el("li", { class: "changement-membres discret" }, c));
    for (const m of messages) filMessages.append(ligneMessage(m, deMoi(m) ? "Envoyé" : m.preuve ? "Reçu, signé" : "Reçu"));
    for (const e of envois.get(ouverte) ?? []) filMessages.append(ligneMessage(e.message, e.erreur ? `Non envoyé : ${e.erreur}` : "Envoi…"));
    lignesMembres.textContent = "";
  }

  async function ouvrir(id) {
    ouverte = id;
    resultats.hidden = true;
    await dessinerListe();
    await dessinerFil();
  }

  function noterChangement(e) {
    const lignes = changements.get(e.conversation_id) ?? [];
    for (const a of e.ajoutes) lignes.push(`${a} a rejoint la conversation.`);
    for (const r of e.retires) lignes.push(`${r} a quitté la conversation.`);
    if (e.moi_retire) lignes.push("Cet appareil a été retiré de la conversation.");
    changements.set(e.conversation_id, lignes);
  }

  async function traiter(evenements) {
    let aRedessiner = false;
    for (const e of evenements) {
      if (e.type === "message") retenir(e.message.conversationId);
      else if (e.type === "rejoint") retenir(e.conversation_id);
      else if (e.type === "membres") noterChangement(e);
      else if (e.type === "bloquee") aviser(`Conversation bloquée : ${e.raison}`, "erreur");
      else if (e.type === "cleChangee" || e.type === "cleAConfirmer") {
        aviser(`La clé du compte ${e.compte_id} a changé.`, "erreur");
        await contenus.alerteCle(e.compte_id);
      }
      else if (e.type === "welcomeEcarte") aviser(e.raison, "erreur");
      aRedessiner = true;
    }
    if (!aRedessiner) return;
    await dessinerListe();
    await dessinerFil();
  }

  async function boucle() {
    if (synchronisation) return;
    synchronisation = true;
    let signale = false;
    while (synchronisation) {
      try {
        const r = await invoquer("e2e_synchroniser_long", { attendre: 25 });
        signale = false;
        await traiter(r.nouveaux);
        // The long synchronisation reads this account's own directory entry only.
        if (r.nouveaux.some((e) => e.type === "remplacementEnAttente")) contenus.remplacementEnAttente();
        if (r.etat === "remplacee") {
          aviser("Cet appareil a été remplacé sur votre compte.", "erreur");
          synchronisation = false;
        } else if (r.etat === "limite") {
          await pause(r.reessayerDans * 1000);
        }
      } catch (erreur) {
        if (!signale) aviser(erreur, "erreur");
        signale = true;
        await pause(5000);
      }
    }
  }

  boutonOuvrir.addEventListener("click", async () => {
    boutonOuvrir.disabled = true;
    const r = await commande("e2e_ouvrir_session");
    boutonOuvrir.disabled = false;
    if (!r) return;
    appareil = r.appareilId;
    if (r.etat === "a_relier") {
      statut.textContent = "Cet appareil attend d’être ajouté par un autre appareil de votre compte.";
      boutonOuvrir.hidden = true;
      panneauAttente(attente, (id) => espaceOuvert(id ?? r.appareilId));
      return;
    }
    await espaceOuvert(r.appareilId);
  });

  async function espaceOuvert(id) {
    appareil = id;
    // The space opens with the account session, whose account is the user's.
    compte = (await invoquer("v2_session_etat").catch(() => null))?.compteId ?? null;
    statut.textContent = "Espace Personnel ouvert : vos messages sont chiffrés de bout en bout.";
    boutonOuvrir.hidden = true;
    espace.hidden = false;
    panneauAppareils(appareils);
    completerGroupes();
    await dessinerListe();
    boucle();
  }

  creation.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const membres = champMembres.value.split(",").map((m) => m.trim()).filter(Boolean);
    const id = nouvelIdentifiant();
    const r = await commande("e2e_creer", { conversationId: id, membres });
    if (!r) return;
    retenir(id);
    retenirInvites(id, membres);
    champMembres.value = "";
    await traiter(r);
    await ouvrir(id);
  });

  async function membre(nom, args) {
    const compte = champCompte.value.trim();
    if (!compte || !ouverte) return;
    const r = await commande(nom, { conversationId: ouverte, ...args(compte) });
    if (r === undefined) return;
    champCompte.value = "";
    if (Array.isArray(r)) await traiter(r);
    aviser(nom === "e2e_ajouter" ? `${compte} est invité.` : `${compte} est retiré.`);
  }
  boutonAjouter.addEventListener("click", () => membre("e2e_ajouter", (c) => ({ membres: [c] })));
  boutonRetirer.addEventListener("click", () => membre("e2e_retirer", (c) => ({ compteId: c })));

  entreeEnvoie(zoneTexte, composeur);
  composeur.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const texte = zoneTexte.value;
    if (!texte.trim() || !ouverte) return;
    zoneTexte.value = "";
    const conversation = ouverte;
    const envoi = { message: { idClient: "", appareilId: appareil, compteId: "", contenu: texte, horodatage: Date.now() } };
    envois.set(conversation, [...(envois.get(conversation) ?? []), envoi]);
    await dessinerFil();
    try {
      await invoquer("e2e_envoyer", { conversationId: conversation, texte, demandeVersInconnu: false });
      envois.set(conversation, envois.get(conversation).filter((e) => e !== envoi));
    } catch (erreur) {
      envoi.erreur = String(erreur);
    }
    await dessinerListe();
    await dessinerFil();
  });

  recherche.addEventListener("input", async () => {
    const texte = recherche.value;
    if (!texte.trim()) {
      resultats.hidden = true;
      return;
    }
    const trouves = (await commande("e2e_chercher", { texte })) ?? [];
    if (recherche.value !== texte) return;
    vider(resultats);
    if (!trouves.length) resultats.append(el("li", { class: "discret" }, "Aucun message trouvé."));
    for (const m of trouves) {
      resultats.append(el("li", {}, el("button", { type: "button", class: "resultat-perso", onclick: () => ouvrir(m.conversationId) },
        `${deMoi(m) ? "Moi" : m.compteId} : ${m.contenu}`)));
    }
    resultats.hidden = false;
  });
}
