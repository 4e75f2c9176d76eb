// The phone view: the dial box with its keypad. A number follows the phone-number rules; a
// target with letters is a SIP address ("nom@domaine") or a user name of the account's own
// domain. The program's refusal is shown under the box.

import { ecouter, invoquer } from "./pont.js";
import { el, icone } from "./dom.js";

export const TOUCHES = [
  ["1", ""], ["2", "ABC"], ["3", "DEF"], ["4", "GHI"], ["5", "JKL"], ["6", "MNO"],
  ["7", "PQRS"], ["8", "TUV"], ["9", "WXYZ"], ["*", ""], ["0", "+"], ["#", ""],
];

export function clavier(surTouche) {
  return el("div", { class: "clavier", role: "group", "aria-label": "Clavier" },
    TOUCHES.map(([t, lettres]) => el("button", { type: "button", "data-touche": t, onclick: () => surTouche(t) },
      el("span", { class: "chiffre" }, t), el("span", { class: "lettres" }, lettres))));
}

export function vueTelephone(section) {
  const numero = el("input", {
    type: "text", id: "numero", placeholder: "Numéro, poste ou adresse SIP", autocomplete: "off",
    spellcheck: "false", "aria-label": "Numéro à appeler", inputmode: "tel",
  });
  const effacer = el("button", { type: "button", class: "effacer", title: "Effacer un caractère",
    "aria-label": "Effacer un caractère", onclick: () => {
      numero.value = numero.value.slice(0, -1);
      numero.focus();
      changer();
    } }, icone("effacer"));
  const refus = el("p", { class: "refus", role: "alert" });
  const appeler = el("button", { type: "submit", class: "principal appeler" }, icone("telephone"), "Appeler");
  const formulaire = el("form", { class: "composer" },
    el("div", { class: "saisie" }, numero, effacer),
    refus,
    clavier((t) => {
      numero.value += t;
      numero.focus();
      changer();
    }),
    appeler);
  section.append(el("div", { class: "carte numeroteur" }, formulaire));

  function changer() {
    refus.textContent = "";
    effacer.disabled = numero.value === "";
  }
  numero.addEventListener("input", changer);
  changer();

  formulaire.addEventListener("submit", async (e) => {
    e.preventDefault();
    const n = numero.value.trim();
    if (!n) return numero.focus();
    appeler.disabled = true;
    try {
      await invoquer("appeler", { numero: n });
      numero.value = "";
      changer();
      // Keys typed from now on go to the call.
      numero.blur();
    } catch (erreur) {
      refus.textContent = String(erreur);
    } finally {
      appeler.disabled = false;
    }
  });

  // Digits typed outside any field, with no call to send them to, go to the dial box.
  document.addEventListener("composer-touche", (e) => {
    if (section.hidden) return;
    numero.value += e.detail;
    changer();
    numero.focus();
  });
  // Enter dials what the box holds, wherever the focus rests outside a field or a button.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || section.hidden || !numero.value.trim()) return;
    if (e.target instanceof HTMLElement && e.target.closest("input, textarea, select, button, dialog")) return;
    e.preventDefault();
    formulaire.requestSubmit();
  });
  section.addEventListener("montree", () => numero.focus());
  ecouter("composer", () => numero.focus());
}
