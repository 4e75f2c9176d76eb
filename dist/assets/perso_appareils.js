// The devices of the personal space and its backup. A new installation of an account that
// already has devices waits to be linked: it shows its linking code and its QR code (picture and
// text), and asks every 3 seconds whether another device confirmed it; without another device it
// can restore the encrypted backup with the recovery code instead. On an open space, the user
// admits or refuses the devices waiting to join the account (typed code, pasted QR text, a
// picture of the other screen's QR code or the camera held up to it), which are read when the
// view is shown and every 15 seconds while it stays shown, makes a recovery code and backs up.
// The conversations this device follows take in the account's newer devices: at each opening of
// the space, and after this device admitted one.

import { invoquer } from "./pont.js";
import { el, placerEnfants, vider } from "./dom.js";
import { aviser, commande } from "./etat.js";
import { confirmer } from "./dialogue.js";

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const RYTHME_DEMANDES = 15000;
// A device admitted here becomes one of the account's at its own next look (every 3 seconds), and
// only then can it be added to the conversations: they are completed at that rhythm first, then
// less and less often for a minute and a half; a device that shows up later still is added at the
// next opening of the space.
const COMPLETIONS_APRES_AJOUT_MS = [3000, 3000, 6000, 12000, 24000, 48000];

// Adds this account's devices that are not yet in them to every conversation this device
// follows. Done on the way, it says nothing: a failure is met again by the next one.
export function completerGroupes() {
  return invoquer("e2e_completer_groupes").catch(() => null);
}

let tourCompletion = 0;
async function completerApresAjout() {
  const moi = ++tourCompletion;
  for (const delai of COMPLETIONS_APRES_AJOUT_MS) {
    await pause(delai);
    if (moi !== tourCompletion) return;
    await completerGroupes();
  }
}

// A QR code drawn by the program from its text. The picture carries its own light ground and
// quiet zone, so it reads the same in both themes; it is shown at half its size, four screen
// pixels a module, which keeps the modules sharp and the code small enough for the panel.
export function imageQr(classe, libelle) {
  const image = el("img", { class: `image-qr ${classe}`, alt: libelle, hidden: true });
  image.addEventListener("load", () => { image.width = Math.round(image.naturalWidth / 2); });
  let texte = null;
  return {
    noeud: image,
    async montrer(nouveau) {
      if (nouveau === texte) return;
      texte = nouveau;
      const dessin = await invoquer("dessiner_qr", { texte: nouveau }).catch(() => null);
      if (texte !== nouveau) return;
      image.hidden = !dessin;
      if (!dessin) return;
      image.src = dessin;
      image.dataset.texte = nouveau;
    },
  };
}

// A file the user picked, as the commands take it: standard base64 of its bytes.
export function contenuBase64(fichier) {
  return new Promise((resolve, reject) => {
    const lecteur = new FileReader();
    lecteur.onload = () => resolve(String(lecteur.result).replace(/^data:[^,]*,/, ""));
    lecteur.onerror = () => reject(lecteur.error);
    lecteur.readAsDataURL(fichier);
  });
}

// A button that reads the QR code of a picture the user picks (a photograph or a screenshot of
// the other screen) and gives its text to `lu`; a picture without a readable code is refused
// with the program's text.
export function lectureImageQr(classe, lu) {
  const choix = el("input", { type: "file", accept: "image/png,image/jpeg", class: `${classe}-fichier`, hidden: true });
  const bouton = el("button", { type: "button", class: classe }, "Lire le QR d’une image");
  bouton.addEventListener("click", () => choix.click());
  choix.addEventListener("change", async () => {
    const fichier = choix.files[0];
    choix.value = "";
    if (!fichier) return;
    const texte = await commande("lire_qr_image", { contenu: await contenuBase64(fichier) });
    if (typeof texte === "string") await lu(texte);
  });
  return [bouton, choix];
}

// Pictures a second taken from the camera's preview for the reader: enough to read a code held
// up to it at once, few enough that the reader never falls behind.
const INTERVALLE_CAMERA_MS = 300;
// A camera's full size gains the reader nothing on a code held close; a smaller picture travels
// and reads faster.
const LARGEUR_CAMERA_MAX = 1280;

// A button that reads a QR code from the camera, offered only when the computer has one: once
// the user asks, the preview shows what the camera sees and a few pictures a second go to the
// reader until one holds a code (its text goes to `lu`, as a picked picture's does) or the user
// stops. The camera is let go as soon as reading ends and whenever the preview leaves the screen
// (another view shown, the panel redrawn, the window hidden).
export function lectureCameraQr(classe, lu) {
  const bouton = el("button", { type: "button", class: classe, hidden: true }, "Lire avec la caméra");
  const apercu = el("video", { class: `${classe}-apercu`, "aria-label": "Aperçu de la caméra" });
  apercu.muted = true;
  apercu.playsInline = true;
  const etat = el("p", { class: `${classe}-etat discret`, role: "status" });
  const arret = el("button", { type: "button", class: `${classe}-arret` }, "Arrêter la caméra");
  const panneau = el("div", { class: `${classe}-panneau lecture-camera`, hidden: true }, apercu, etat, arret);
  const dessin = el("canvas");
  let flux = null;
  // Each reading has its own number: an answer for a reading already stopped changes nothing.
  let tour = 0;

  async function chercherCamera() {
    const appareils = await navigator.mediaDevices?.enumerateDevices?.().catch(() => []) ?? [];
    if (flux) return;
    bouton.hidden = !appareils.some((a) => a.kind === "videoinput");
  }
  // The preview lets go of the stream before its tracks end: a track ending under a preview still
  // playing can lock the web view's media pipeline up for good.
  function arreter() {
    tour += 1;
    const fini = flux;
    flux = null;
    apercu.pause();
    apercu.srcObject = null;
    if (fini) for (const piste of fini.getTracks()) piste.stop();
    panneau.hidden = true;
    chercherCamera();
  }
  const horsEcran = () => !apercu.isConnected || apercu.getClientRects().length === 0;

  async function lire(moi) {
    while (moi === tour) {
      await pause(INTERVALLE_CAMERA_MS);
      if (moi !== tour) return;
      if (horsEcran()) { arreter(); return; }
      if (apercu.readyState < 2 || !apercu.videoWidth) continue;
      const echelle = Math.min(1, LARGEUR_CAMERA_MAX / apercu.videoWidth);
      dessin.width = Math.round(apercu.videoWidth * echelle);
      dessin.height = Math.round(apercu.videoHeight * echelle);
      dessin.getContext("2d").drawImage(apercu, 0, 0, dessin.width, dessin.height);
      const contenu = dessin.toDataURL("image/jpeg", 0.9).replace(/^data:[^,]*,/, "");
      let texte;
      try {
        texte = await invoquer("lire_qr_image", { contenu });
      } catch (erreur) {
        if (moi === tour) etat.textContent = `${erreur} Présentez le code QR à la caméra.`;
        continue;
      }
      if (moi !== tour) return;
      arreter();
      await lu(texte);
      return;
    }
  }

  bouton.addEventListener("click", async () => {
    if (flux) return;
    const moi = ++tour;
    bouton.hidden = true;
    let ouvert;
    try {
      ouvert = await navigator.mediaDevices.getUserMedia({ video: true });
    } catch {
      if (moi === tour) bouton.hidden = false;
      aviser("La caméra n’est pas disponible.", "erreur");
      return;
    }
    if (moi !== tour) {
      for (const piste of ouvert.getTracks()) piste.stop();
      return;
    }
    flux = ouvert;
    etat.textContent = "Présentez le code QR à la caméra.";
    panneau.hidden = false;
    apercu.srcObject = flux;
    apercu.play().catch(() => {});
    lire(moi);
  });
  arret.addEventListener("click", arreter);
  document.addEventListener("visibilitychange", () => { if (document.hidden && flux) arreter(); });
  navigator.mediaDevices?.addEventListener?.("devicechange", chercherCamera);
  chercherCamera();
  return [bouton, panneau];
}

function champCode(id, libelle) {
  return el("input", { id, "aria-label": libelle, placeholder: "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX", autocomplete: "off",
    spellcheck: "false" });
}

// A code of groups joined by dashes, drawn so that a line ends only after a dash: each group
// keeps its dash and never splits, and a break is offered after it (text would give none before
// a digit). The text read or copied stays the code as it is, and a code drawn again unchanged
// keeps its nodes (and the user's selection in it).
function montrerCode(noeud, code) {
  if (noeud.textContent === code) return;
  vider(noeud);
  const groupes = code.split("-");
  groupes.forEach((g, i) => {
    const dernier = i === groupes.length - 1;
    noeud.append(el("span", { class: "groupe-code" }, dernier ? g : g + "-"));
    if (!dernier) noeud.append(el("wbr"));
  });
}

// The waiting installation. `pret(appareilId)` is called once the space is open here, linked by
// another device or restored from the backup.
export function panneauAttente(zone, pret) {
  const code = el("p", { class: "code-liaison", "aria-label": "Code de liaison" }, "…");
  const qr = el("textarea", { class: "qr-liaison", readonly: true, rows: 3, "aria-label": "Texte du QR de liaison" });
  const dessinQr = imageQr("qr-liaison-image", "QR de liaison");
  const codeSecours = champCode("code-restauration", "Code de secours");
  const restauration = el("form", { class: "restauration-perso carte", "aria-label": "Restaurer une sauvegarde" },
    el("h3", {}, "Restaurer une sauvegarde"),
    el("p", { class: "discret" }, "Plus aucun appareil relié ? Tapez le code de secours de votre sauvegarde."),
    codeSecours, el("button", { type: "submit" }, "Restaurer"));
  vider(zone);
  zone.append(el("section", { class: "liaison-perso carte", "aria-label": "Relier cet appareil" },
    el("h3", {}, "Relier cet appareil à votre compte"),
    el("p", {}, "Sur un appareil déjà relié, ouvrez « Ajouter un appareil » et tapez ce code, scannez ce QR ou collez-y son texte :"),
    code, dessinQr.noeud, qr), restauration);
  zone.hidden = false;

  let actif = true;
  const fin = (appareilId) => {
    actif = false;
    vider(zone);
    zone.hidden = true;
    pret(appareilId);
  };
  (async () => {
    let signale = false;
    while (actif) {
      try {
        const r = await invoquer("e2e_attente_ajout");
        if (!actif) return;
        montrerCode(code, r.codeLiaison);
        qr.value = r.qr;
        dessinQr.montrer(r.qr);
        signale = false;
        if (r.confirme) {
          aviser("Cet appareil est relié à votre compte.");
          fin();
          return;
        }
      } catch (erreur) {
        if (!signale) aviser(erreur, "erreur");
        signale = true;
      }
      await pause(3000);
    }
  })();

  restauration.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const texte = codeSecours.value.trim();
    if (!texte || !actif) return;
    const oui = await confirmer({ titre: "Restaurer la sauvegarde",
      texte: "Cet appareil reprend la clé de votre compte, vos contacts vérifiés et l’historique de la sauvegarde. Il ne rejoindra vos conversations qu’une fois réinvité.",
      action: "Restaurer" });
    if (!oui) return;
    const r = await commande("e2e_restaurer", { code: texte });
    if (!r || !actif) return;
    codeSecours.value = "";
    aviser("Sauvegarde restaurée sur cet appareil.");
    fin(r.appareilId);
  });
}

// The open space: devices waiting to join the account, and the backup.
export function panneauAppareils(zone) {
  const liste = el("ul", { class: "demandes-perso", "aria-label": "Appareils en attente" });
  const aucune = el("p", { class: "discret" }, "Aucun appareil n’attend d’être relié.");
  const actualiser = el("button", { type: "button", class: "voir-demandes" }, "Voir les demandes");
  const champQr = el("input", { id: "qr-perso", "aria-label": "Texte du QR de l’autre appareil", placeholder: "Texte du QR de l’autre appareil",
    autocomplete: "off", spellcheck: "false" });
  const parQr = el("form", { class: "ajout-qr" }, champQr, el("button", { type: "submit" }, "Autoriser"));
  const parImage = lectureImageQr("qr-image-perso", (texte) => {
    champQr.value = texte;
    parQr.requestSubmit();
  });
  const parCamera = lectureCameraQr("qr-camera-perso", (texte) => {
    champQr.value = texte;
    parQr.requestSubmit();
  });
  const codeAffiche = el("p", { class: "code-secours", hidden: true, "aria-label": "Nouveau code de secours" });
  const avertissement = el("p", { class: "discret", hidden: true },
    "Notez ce code et gardez-le hors de cet ordinateur : il n’est enregistré nulle part, et sans lui la sauvegarde ne peut pas être lue.");
  const nouveauCode = el("button", { type: "button", class: "nouveau-code" }, "Nouveau code de secours");
  const codeSauvegarde = champCode("code-sauvegarde", "Code de secours");
  const sauvegarde = el("form", { class: "sauvegarde-perso" }, codeSauvegarde, el("button", { type: "submit", class: "principal" }, "Sauvegarder"));
  vider(zone);
  zone.append(
    el("section", { class: "carte", "aria-label": "Ajouter un appareil" },
      el("h3", {}, "Ajouter un appareil"),
      el("p", { class: "discret" }, "Tapez le code affiché par le nouvel appareil, collez le texte de son QR, ou lisez son QR sur une photo, une capture de son écran ou avec la caméra."),
      actualiser, aucune, liste, parQr, parImage, parCamera),
    el("section", { class: "carte", "aria-label": "Sauvegarde chiffrée" },
      el("h3", {}, "Sauvegarde chiffrée"),
      el("p", { class: "discret" }, "La clé du compte, vos contacts vérifiés et l’historique, chiffrés avec un code de secours que vous seul connaissez."),
      nouveauCode, codeAffiche, avertissement, sauvegarde));
  zone.hidden = false;

  // One line per waiting device, kept while it waits: a code being typed in it survives the
  // readings that come meanwhile.
  let lignes = new Map();
  function dessinerDemandes(demandes) {
    const valables = Array.isArray(demandes) ? demandes.filter((d) => d && typeof d.id === "string") : [];
    aucune.hidden = valables.length > 0;
    const voulues = new Map();
    for (const d of valables) voulues.set(d.id, lignes.get(d.id) ?? ligneDemande(d));
    lignes = voulues;
    placerEnfants(liste, 0, [...voulues.values()]);
  }
  function ligneDemande(d) {
    const code = champCode(`code-${d.id}`, `Code de liaison de ${d.appareilId ?? d.id}`);
    const autoriser = el("button", { type: "button", class: "principal autoriser-demande" }, "Autoriser");
    const refuser = el("button", { type: "button", class: "refuser-demande" }, "Refuser");
    autoriser.addEventListener("click", async () => {
      if (!code.value.trim()) return;
      const r = await commande("e2e_autoriser_appareil", { demandeId: d.id, codeLiaison: code.value });
      if (r === undefined) return;
      aviser("Appareil autorisé : il rejoint votre compte.");
      completerApresAjout();
      await dessiner();
    });
    refuser.addEventListener("click", async () => {
      if ((await commande("e2e_refuser_appareil", { demandeId: d.id })) === undefined) return;
      aviser("Demande refusée.");
      await dessiner();
    });
    return el("li", { class: "demande-perso", "data-demande": d.id },
      el("span", {}, `Appareil ${d.appareilId ?? "inconnu"}`), code, autoriser, refuser);
  }
  // Asked for: a failure is said.
  async function dessiner() {
    const demandes = await commande("e2e_demandes_ajout");
    if (demandes !== undefined) dessinerDemandes(demandes);
  }
  // Read on its own, a device that starts waiting shows without being asked for: when the view is
  // shown, then every 15 seconds while it stays shown. A reading that fails says nothing (the
  // next one comes), and one at a time goes.
  let lecture = null;
  function relire() {
    if (lecture || !liste.isConnected || !zone.getClientRects().length) return;
    lecture = invoquer("e2e_demandes_ajout").then(dessinerDemandes, () => {}).finally(() => { lecture = null; });
  }
  zone.closest("section")?.addEventListener("montree", relire);
  const minuteur = setInterval(() => liste.isConnected ? relire() : clearInterval(minuteur), RYTHME_DEMANDES);

  actualiser.addEventListener("click", dessiner);
  parQr.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const qr = champQr.value.trim();
    if (!qr) return;
    if ((await commande("e2e_autoriser_appareil", { qr })) === undefined) return;
    champQr.value = "";
    aviser("Appareil autorisé : il rejoint votre compte.");
    completerApresAjout();
    await dessiner();
  });
  nouveauCode.addEventListener("click", async () => {
    const code = await commande("e2e_nouveau_code");
    if (!code) return;
    montrerCode(codeAffiche, code);
    codeAffiche.hidden = false;
    avertissement.hidden = false;
    codeSauvegarde.value = code;
  });
  sauvegarde.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const code = codeSauvegarde.value.trim();
    if (!code) return;
    if ((await commande("e2e_sauvegarder", { code })) === undefined) return;
    aviser("Sauvegarde chiffrée enregistrée.");
  });
  dessiner();
}
