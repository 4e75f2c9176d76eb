// What the personal conversations carry and whom they come from: the safety code of a contact
// (the number to compare, the text to scan, the code scanned from the contact's screen), the
// alert when a contact's key changed, files sent and opened encrypted, and the moderation of each
// received message — its verdict, its blurred image, its clues of a scam — with the signed proofs
// a report carries.

import { invoquer } from "./pont.js";
import { de } from "./francais.js";
import { el, vider } from "./dom.js";
import { aviser, commande } from "./etat.js";
import { contenuBase64, imageQr, lectureImageQr } from "./perso_appareils.js";

const INDICES = {
  lienRaccourci: "lien raccourci",
  domaineRecent: "site créé récemment",
  lienSignale: "lien signalé",
  demandeArgent: "demande d’argent",
  demandeCodeSms: "demande d’un code reçu",
  demandeRib: "demande de coordonnées bancaires",
  usurpationBanque: "nom d’une banque ou d’un organisme",
  usurpationCabinet: "nom d’un cabinet",
};
const MOTIFS = {
  reputation: "image masquée : expéditeur peu fiable",
  sensible: "image masquée : contenu sensible possible",
  inconnu: "image masquée : expéditeur inconnu",
};

function taille(octets) {
  if (octets < 1024) return `${octets} o`;
  if (octets < 1024 * 1024) return `${Math.round(octets / 1024)} Ko`;
  return `${(octets / 1024 / 1024).toFixed(1)} Mo`;
}

// The parts the conversation view places: the trust panel, the attach button, the body of a
// file message and the verdict of a received message. `contexte()` gives {conversation, appareil,
// messages} of the open conversation; `apresEnvoi()` redraws it.
export function contenusPerso({ contexte, apresEnvoi }) {
  const champContact = el("input", { id: "contact-securite", "aria-label": "Compte du contact", placeholder: "Compte du contact" });
  const boutonCode = el("button", { type: "button", class: "code-securite" }, "Code de sécurité");
  const alerte = el("p", { class: "alerte-cle", role: "alert", hidden: true });
  const boutonAccepter = el("button", { type: "button", class: "accepter-cle", hidden: true }, "Accepter la nouvelle clé");
  const numero = el("p", { class: "numero-securite", "aria-label": "Numéro de sécurité" });
  const qr = el("p", { class: "qr-securite discret", "aria-label": "Code à scanner par le contact" });
  const confiance = el("p", { class: "confiance-contact discret" });
  const champScan = el("input", { id: "code-scanne", "aria-label": "Code scanné sur l’écran du contact", placeholder: "Code scanné" });
  const boutonScan = el("button", { type: "button", class: "verifier-scan" }, "Vérifier");
  const boutonVerifie = el("button", { type: "button", class: "marquer-verifie" }, "Les numéros sont identiques");
  const dessinQr = imageQr("qr-securite-image", "QR à scanner par le contact");
  const scanImage = lectureImageQr("scan-image-securite", (texte) => {
    champScan.value = texte;
    boutonScan.click();
  });
  const details = el("div", { class: "details-securite", hidden: true }, numero, dessinQr.noeud, qr, confiance,
    el("div", { class: "actions" }, champScan, boutonScan, scanImage, boutonVerifie));
  const remplacement = el("p", { class: "remplacement-cle", role: "alert", hidden: true },
    "Un remplacement de la clé de votre compte est en attente. Si vous ne l’avez pas demandé, annulez-le.");
  const boutonAnnuler = el("button", { type: "button", class: "annuler-remplacement", hidden: true }, "Annuler le remplacement");
  const panneau = el("section", { class: "securite-perso", "aria-label": "Sécurité du contact" },
    remplacement, boutonAnnuler, el("div", { class: "actions" }, champContact, boutonCode), alerte, boutonAccepter, details);

  const choixFichier = el("input", { type: "file", id: "fichier-perso", class: "fichier-perso", hidden: true });
  const boutonJoindre = el("button", { type: "button", class: "joindre-perso" }, "Joindre un fichier");
  boutonJoindre.addEventListener("click", () => choixFichier.click());

  function montrerCode(contact, r) {
    details.hidden = false;
    numero.textContent = r.code;
    qr.textContent = r.qr;
    dessinQr.montrer(r.qr);
    confiance.textContent = r.verifie ? `Clé ${de(contact)} vérifiée.` : `Clé ${de(contact)} non vérifiée : comparez les numéros.`;
    alerte.hidden = !r.alerteChangement;
    boutonAccepter.hidden = !r.alerteChangement;
    if (r.alerteChangement) alerte.textContent = `La clé du compte ${contact} a changé : comparez de nouveau les numéros.`;
  }

  async function afficherCode() {
    const contact = champContact.value.trim();
    if (!contact) return;
    const r = await commande("e2e_code_securite", { contact });
    if (r) montrerCode(contact, r);
  }
  boutonCode.addEventListener("click", afficherCode);

  boutonScan.addEventListener("click", async () => {
    const contact = champContact.value.trim();
    const code = champScan.value.trim();
    if (!contact || !code) return;
    const ok = await commande("e2e_scanner_code", { contact, qr: code });
    if (ok === undefined) return;
    aviser(ok ? `Code de ${contact} vérifié.` : "Ce code ne correspond pas à ce contact.", ok ? "info" : "erreur");
    if (ok) {
      champScan.value = "";
      await afficherCode();
    }
  });
  boutonVerifie.addEventListener("click", async () => {
    const contact = champContact.value.trim();
    if (contact && (await commande("e2e_marquer_verifie", { contact }))) await afficherCode();
  });
  boutonAccepter.addEventListener("click", async () => {
    const contact = champContact.value.trim();
    if (contact && (await commande("e2e_accepter_nouvelle_cle", { contact })) !== undefined) await afficherCode();
  });

  choixFichier.addEventListener("change", async () => {
    const fichier = choixFichier.files[0];
    choixFichier.value = "";
    const { conversation } = contexte();
    if (!fichier || !conversation) return;
    const contenu = await contenuBase64(fichier);
    const envoye = await commande("e2e_envoyer_piece", {
      conversationId: conversation, nom: fichier.name, typeMime: fichier.type || "application/octet-stream",
      contenu, demandeVersInconnu: false,
    });
    if (envoye) await apresEnvoi();
  });

  // The relay holds a replacement of this account's own master key: only this account's devices
  // can cancel it, with the current key.
  function remplacementEnAttente() {
    remplacement.hidden = false;
    boutonAnnuler.hidden = false;
  }
  boutonAnnuler.addEventListener("click", async () => {
    if ((await commande("e2e_annuler_remplacement")) === undefined) return;
    remplacement.hidden = true;
    boutonAnnuler.hidden = true;
    aviser("Le remplacement de la clé de votre compte est annulé.");
  });

  // A contact's key changed: the alert stays until the user accepts the key or verifies it.
  function alerteCle(compte) {
    champContact.value = compte;
    return afficherCode();
  }

  function corpsPiece(m, verdict) {
    let d;
    try {
      d = JSON.parse(m.contenu);
    } catch {
      return el("p", { class: "texte discret" }, "Pièce jointe illisible.");
    }
    const apercu = el("div", { class: "apercu-piece" });
    const ouvrir = el("button", { type: "button", class: "ouvrir-piece" }, "Ouvrir");
    const enregistrer = el("button", { type: "button", class: "enregistrer-piece" }, "Enregistrer");
    ouvrir.addEventListener("click", async () => {
      const contenu = await commande("e2e_lire_piece", { descripteur: d });
      if (contenu === undefined) return;
      vider(apercu);
      if (!d.typeMime.startsWith("image/")) {
        apercu.append(el("p", { class: "discret" }, `Fichier déchiffré et vérifié (${taille(d.taille)}).`));
        return;
      }
      const image = el("img", { src: `data:${d.typeMime};base64,${contenu}`, alt: d.nom, class: "image-piece" });
      const sensible = await invoquer("e2e_image_sensible", { contenu }).catch(() => false);
      const etatImage = (await verdict?.(sensible))?.image ?? { etat: "nette" };
      if (etatImage.etat === "floutee") {
        image.classList.add("floutee");
        const montrer = el("button", { type: "button", class: "montrer-image" }, "Afficher l’image");
        montrer.addEventListener("click", () => {
          image.classList.remove("floutee");
          montrer.remove();
        });
        apercu.append(el("p", { class: "motif-flou discret" }, MOTIFS[etatImage.motif] ?? "image masquée"), montrer);
      }
      apercu.append(image);
    });
    enregistrer.addEventListener("click", async () => {
      const r = await commande("e2e_enregistrer_piece", { descripteur: d });
      if (r) aviser(`« ${r.nom} » enregistré dans ${r.emplacement}.`);
    });
    return el("div", { class: "piece-perso" },
      el("p", { class: "texte" }, `Fichier : ${d.nom} · ${taille(d.taille)}`),
      el("div", { class: "actions" }, ouvrir, enregistrer), apercu);
  }

  // The verdict of a received message, drawn under it; the report button gathers its proof.
  function moderer(ligne, m) {
    const { conversation, appareil, messages } = contexte();
    const premierDeMoi = messages.findIndex((x) => x.appareilId === appareil);
    const relation = { jAiEcritLePremier: premierDeMoi >= 0 && premierDeMoi < messages.indexOf(m) };
    const demander = (imageSensible) => invoquer("e2e_moderer", {
      relation, reglages: { flouterImagesInconnus: true }, texte: m.genre === "texte" ? m.contenu : "",
      nomAffiche: m.compteId, membreVerifieCabinet: false, imageSensible, reputationFaible: false,
    }).catch(() => undefined);
    const zone = el("div", { class: "verdict-perso" });
    const signaler = el("button", { type: "button", class: "signaler-message danger-discret" }, "Signaler");
    signaler.addEventListener("click", async () => {
      const preuves = await commande("e2e_preuves_signalement", { conversationId: conversation, messages: [m.idClient] });
      if (preuves === undefined) return;
      aviser(preuves.length ? `Signalement prêt : ${preuves.length} message signé joint.` : "Ce message n’a pas de preuve signée.",
        preuves.length ? "info" : "erreur");
    });
    ligne.append(zone);
    demander(false).then((v) => {
      if (!v) return;
      if (v.arnaque.arnaqueProbable || v.arnaque.indices.length) {
        zone.append(el("p", { class: v.arnaque.arnaqueProbable ? "arnaque-probable" : "indices-arnaque discret" },
          (v.arnaque.arnaqueProbable ? "Arnaque probable : " : "À vérifier : ") +
          v.arnaque.indices.map((i) => INDICES[i] ?? i).join(", ") + "."));
      }
      if (!v.liensActifs && m.genre === "texte" && /https?:\/\/|www\./i.test(m.contenu))
        zone.append(el("p", { class: "liens-inactifs discret" }, "Liens désactivés : expéditeur inconnu."));
      zone.append(signaler);
    });
    return demander;
  }

  return { panneau, boutonJoindre, choixFichier, alerteCle, remplacementEnAttente, corpsPiece, moderer };
}
