// The devices of the personal space and its backup. A new installation of an account that
// already has devices waits to be linked: it shows its linking code and the text of its QR code,
// and asks every 3 seconds whether another device confirmed it; without another device it can
// restore the encrypted backup with the recovery code instead. On an open space, the user admits
// or refuses the devices waiting to join the account, makes a recovery code and backs up.

import { invoquer } from "./pont.js";
import { el, vider } from "./dom.js";
import { aviser, commande } from "./etat.js";
import { confirmer } from "./dialogue.js";

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function champCode(id, libelle) {
  return el("input", { id, "aria-label": libelle, placeholder: "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX", autocomplete: "off",
    spellcheck: "false" });
}

// The waiting installation. `pret(appareilId)` is called once the space is open here, linked by
// another device or restored from the backup.
export function panneauAttente(zone, pret) {
  const code = el("p", { class: "code-liaison", "aria-label": "Code de liaison" }, "…");
  const qr = el("textarea", { class: "qr-liaison", readonly: true, rows: 3, "aria-label": "Texte du QR de liaison" });
  const codeSecours = champCode("code-restauration", "Code de secours");
  const restauration = el("form", { class: "restauration-perso carte", "aria-label": "Restaurer une sauvegarde" },
    el("h3", {}, "Restaurer une sauvegarde"),
    el("p", { class: "discret" }, "Plus aucun appareil relié ? Tapez le code de secours de votre sauvegarde."),
    codeSecours, el("button", { type: "submit" }, "Restaurer"));
  vider(zone);
  zone.append(el("section", { class: "liaison-perso carte", "aria-label": "Relier cet appareil" },
    el("h3", {}, "Relier cet appareil à votre compte"),
    el("p", {}, "Sur un appareil déjà relié, ouvrez « Ajouter un appareil » et tapez ce code, ou collez-y le texte du QR :"),
    code, qr), restauration);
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
        code.textContent = r.codeLiaison;
        qr.value = r.qr;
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
      el("p", { class: "discret" }, "Tapez le code affiché par le nouvel appareil, ou collez le texte de son QR."),
      actualiser, aucune, liste, parQr),
    el("section", { class: "carte", "aria-label": "Sauvegarde chiffrée" },
      el("h3", {}, "Sauvegarde chiffrée"),
      el("p", { class: "discret" }, "La clé du compte, vos contacts vérifiés et l’historique, chiffrés avec un code de secours que vous seul connaissez."),
      nouveauCode, codeAffiche, avertissement, sauvegarde));
  zone.hidden = false;

  async function dessiner() {
    const demandes = await commande("e2e_demandes_ajout");
    vider(liste);
    const valables = Array.isArray(demandes) ? demandes.filter((d) => d && typeof d.id === "string") : [];
    aucune.hidden = valables.length > 0;
    for (const d of valables) {
      const code = champCode(`code-${d.id}`, `Code de liaison de ${d.appareilId ?? d.id}`);
      const autoriser = el("button", { type: "button", class: "principal autoriser-demande" }, "Autoriser");
      const refuser = el("button", { type: "button", class: "refuser-demande" }, "Refuser");
      autoriser.addEventListener("click", async () => {
        if (!code.value.trim()) return;
        const r = await commande("e2e_autoriser_appareil", { demandeId: d.id, codeLiaison: code.value });
        if (r === undefined) return;
        aviser("Appareil autorisé : il rejoint votre compte.");
        await dessiner();
      });
      refuser.addEventListener("click", async () => {
        if ((await commande("e2e_refuser_appareil", { demandeId: d.id })) === undefined) return;
        aviser("Demande refusée.");
        await dessiner();
      });
      liste.append(el("li", { class: "demande-perso", "data-demande": d.id },
        el("span", {}, `Appareil ${d.appareilId ?? "inconnu"}`), code, autoriser, refuser));
    }
  }

  actualiser.addEventListener("click", dessiner);
  parQr.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const qr = champQr.value.trim();
    if (!qr) return;
    if ((await commande("e2e_autoriser_appareil", { qr })) === undefined) return;
    champQr.value = "";
    aviser("Appareil autorisé : il rejoint votre compte.");
    await dessiner();
  });
  nouveauCode.addEventListener("click", async () => {
    const code = await commande("e2e_nouveau_code");
    if (!code) return;
    codeAffiche.textContent = code;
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
