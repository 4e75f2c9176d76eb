// The station's link with the office's switchboard: pairing from the code the office gives (one
// field), then the station's lines, each switched on or off for this station. The lines are read
// when the section opens and after a pairing; the office may manage them itself, and then the
// program's refusal says so.

import { invoquer } from "./pont.js";
import { el, vider } from "./dom.js";
import { aviser, commande, surEtat } from "./etat.js";

const PAS_UN_CODE = "Ce n'est pas un code d'appairage (par exemple NOX-A73B-K9QX).";
const ALPHABET_CODE = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// What is wrong with a typed code the program did not take for a pairing code, read by the same
// rule: 8 characters of the codes' alphabet, or 11 with a prefix of 3 letters or digits.
function raisonCode(brut) {
  const texte = brut.replace(/[\s-]/gu, "").toUpperCase();
  if (/[^\x00-\x7f]/u.test(texte)) return "Un code ne contient ni accent ni signe : seulement des lettres et des chiffres.";
  if (texte.length !== 8 && texte.length !== 11)
    return `Un code compte 8 caractères, ou 11 avec les 3 de tête ; celui-ci en compte ${texte.length}.`;
  const prefixe = texte.length === 11 ? texte.slice(0, 3) : "";
  const intrus = [...prefixe].find((c) => !/[A-Z0-9]/u.test(c)) ??
    [...texte.slice(prefixe.length).replace(/[IL]/gu, "1").replace(/O/gu, "0")].find((c) => !ALPHABET_CODE.includes(c));
  if (intrus) return `Le caractère « ${intrus} » n’entre dans aucun code : vérifiez-le sur le code reçu.`;
  return "";
}

export function sectionPoste(conteneur) {
  const code = el("input", { id: "code-appairage", name: "code", autocomplete: "off", spellcheck: "false",
    placeholder: "NOX-A73B-K9QX" });
  const bouton = el("button", { type: "submit", class: "principal" }, "Appairer");
  const appairage = el("form", { class: "carte appairage", "aria-label": "Appairage du poste" },
    el("h2", {}, "Appairage du poste"),
    el("p", { class: "discret" },
      "Saisissez le code d’appairage créé par le cabinet dans la console du standard, ou le code de 8 caractères créé dans Velmorand."),
    el("div", { class: "champs" }, el("label", { for: code.id }, el("span", {}, "Code d’appairage"), code)),
    el("div", { class: "actions" }, bouton));

  const liste = el("ul", { class: "lignes-poste" });
  const etat = el("p", { class: "statut", role: "status" });
  const actualiser = el("button", { type: "button" }, "Actualiser");
  const lignes = el("section", { class: "carte lignes", "aria-label": "Mes lignes" },
    el("h2", {}, "Mes lignes"), etat, liste, el("div", { class: "actions" }, actualiser));

  const velmorand = el("p", { class: "statut", id: "etat-velmorand", role: "status" });
  const liaison = el("section", { class: "carte velmorand", "aria-label": "Velmorand" },
    el("h2", {}, "Velmorand"), velmorand);

  let configure = false;
  let enCours = false;

  function afficher(reponse) {
    vider(liste);
    etat.textContent = reponse.length ? "" : "Aucune ligne pour ce poste.";
    for (const ligne of reponse) {
      const id = `ligne-${ligne.etablissement}`;
      const interrupteur = el("input", { type: "checkbox", role: "switch", id, "data-etablissement": ligne.etablissement });
      interrupteur.checked = Boolean(ligne.active);
      interrupteur.addEventListener("change", async () => {
        interrupteur.disabled = true;
        const nouvelles = await commande("basculer_ligne_poste",
          { etablissement: ligne.etablissement, active: interrupteur.checked });
        if (nouvelles !== undefined) afficher(nouvelles);
        else {
          interrupteur.checked = !interrupteur.checked;
          interrupteur.disabled = false;
        }
      });
      const nom = ligne.agence || ligne.etablissement;
      liste.append(el("li", { class: "ligne-poste" }, interrupteur,
        el("label", { for: id }, el("span", {}, nom), ligne.cabinet ? [" ", el("span", { class: "discret" }, ligne.cabinet)] : "")));
    }
  }

  async function lire() {
    if (enCours) return;
    enCours = true;
    etat.textContent = "Lecture des lignes…";
    const reponse = await commande("lignes_poste");
    enCours = false;
    if (reponse !== undefined) afficher(reponse);
    else etat.textContent = "";
  }

  appairage.addEventListener("submit", async (e) => {
    e.preventDefault();
    bouton.disabled = true;
    let reponse;
    try {
      reponse = await invoquer("appairer_poste", { code: code.value });
    } catch (erreur) {
      // The refusal of a code that is not one says what in it is wrong.
      const texte = String(erreur);
      aviser(texte === PAS_UN_CODE ? [texte, raisonCode(code.value)].filter(Boolean).join(" ") : texte, "erreur");
      return;
    } finally {
      bouton.disabled = false;
    }
    code.value = "";
    const cabinet = reponse.velmorand?.cabinet ?? reponse.cabinet;
    if (reponse.velmorand?.erreur) aviser(`Poste appairé ; Velmorand non relié : ${reponse.velmorand.erreur}`);
    else aviser(reponse.standard ? `Poste appairé : ${reponse.libelle || "poste"} (${reponse.cabinet}).`
      : `Velmorand appairé${cabinet ? ` : ${cabinet}` : ""}.`);
    if (reponse.standard) afficher(reponse.lignes ?? []);
  });
  actualiser.addEventListener("click", lire);
  conteneur.addEventListener("ouverte", () => { if (configure) lire(); });

  surEtat((e) => {
    configure = Boolean(e?.standard?.configure);
    lignes.hidden = !configure;
    const v = e?.velmorand;
    if (!v?.appaire) {
      velmorand.textContent = "Poste non relié à Velmorand.";
      return;
    }
    const attente = v.televersementsEnAttente ?? 0;
    velmorand.textContent = [
      `Relié à ${v.cabinet ?? v.domaine ?? "Velmorand"}.`,
      v.enLigne ? "Velmorand répond." : "Velmorand ne répond pas pour l’instant.",
      attente === 0 ? "Aucun enregistrement en attente d’envoi."
        : `${attente} enregistrement${attente > 1 ? "s" : ""} en attente d’envoi.`,
    ].join(" ");
  });
  conteneur.append(appairage, liaison, lignes);
}
