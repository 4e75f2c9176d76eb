// The compact call window (no frame of its own): the current call with its main actions, a way
// back to the main window, and a handle to move it.

import { invoquer } from "./pont.js";
import { el, vider } from "./dom.js";
import { PHASES, appelsOuverts, commande, duree, libelleAppel, surEtat } from "./etat.js";

export function vueMini(racine) {
  const contenu = el("div", { class: "mini-appel" });
  const poignee = el("div", { class: "poignee", title: "Déplacer" }, contenu);
  poignee.addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.target === poignee) invoquer("plugin:window|start_dragging").catch(() => {});
  });
  vider(racine).append(poignee);

  let actuel = null;
  function dessiner(e) {
    const ouverts = appelsOuverts(e);
    actuel = ouverts.find((a) => a.phase === "en_cours") ?? ouverts[0] ?? null;
    vider(contenu);
    const agrandir = el("button", { type: "button", title: "Revenir à la fenêtre principale",
      onclick: () => commande("mini_fenetre", { active: false }) }, "⤢");
    if (!actuel) {
      contenu.append(el("span", { class: "libelle" }, "Aucun appel"), agrandir);
      return;
    }
    const a = actuel;
    contenu.append(
      el("span", { class: "libelle", title: PHASES[a.phase] ?? a.phase }, libelleAppel(a)),
      el("span", { class: "duree" }, a.decrocheLe ? duree(a.decrocheLe) : PHASES[a.phase] ?? a.phase),
      a.phase === "en_cours"
        ? el("button", { type: "button", onclick: () => commande("muet", { id: a.id, actif: !a.muet }) },
            a.muet ? "Micro" : "Muet")
        : null,
      el("button", { type: "button", class: "danger", onclick: () => commande("raccrocher", { id: a.id }) },
        "Raccrocher"),
      agrandir);
  }
  surEtat(dessiner);
  setInterval(() => {
    const d = contenu.querySelector(".duree");
    if (d && actuel?.decrocheLe) d.textContent = duree(actuel.decrocheLe);
  }, 1000);
}
