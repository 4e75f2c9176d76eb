// The compact call window (no frame of its own): the current call with its main actions, a way
// back to the main window, and a handle to move it. Once the last call is over, it gives the
// main window back by itself.

import { invoquer } from "./pont.js";
import { el, icone, vider } from "./dom.js";
import { appelsOuverts, commande, duree, libelleAppel, phaseAppel, surEtat } from "./etat.js";

export function vueMini(racine) {
  const contenu = el("div", { class: "mini-appel" });
  const poignee = el("div", { class: "poignee", title: "Déplacer" }, contenu);
  poignee.addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.target === poignee) invoquer("plugin:window|start_dragging").catch(() => {});
  });
  vider(racine).append(poignee);

  let actuel = null;
  let rendue = false;
  function agrandir() {
    rendue = true;
    commande("mini_fenetre", { active: false });
  }
  function dessiner(e) {
    if (!e) return;
    const ouverts = appelsOuverts(e);
    actuel = ouverts.find((a) => a.phase === "en_cours") ?? ouverts[0] ?? null;
    vider(contenu);
    const retour = el("button", { type: "button", class: "icone-seule", title: "Revenir à la fenêtre principale",
      "aria-label": "Revenir à la fenêtre principale", onclick: agrandir }, icone("compacte"));
    if (!actuel) {
      contenu.append(el("span", { class: "libelle" }, "Aucun appel"), retour);
      if (!rendue) agrandir();
      return;
    }
    const a = actuel;
    contenu.append(
      el("span", { class: "libelle", title: phaseAppel(a) }, libelleAppel(a)),
      el("span", { class: "duree" }, a.decrocheLe ? duree(a.decrocheLe) : phaseAppel(a)),
      a.phase === "en_cours"
        ? el("button", { type: "button", "aria-pressed": String(Boolean(a.muet)),
            onclick: () => commande("muet", { id: a.id, actif: !a.muet }) }, a.muet ? "Micro" : "Muet")
        : null,
      el("button", { type: "button", class: "danger", onclick: () => commande("raccrocher", { id: a.id }) },
        a.phase === "sonne" && a.sens === "entrant" ? "Refuser" : "Raccrocher"),
      retour);
  }
  surEtat(dessiner);
  setInterval(() => {
    const d = contenu.querySelector(".duree");
    if (d && actuel?.decrocheLe) d.textContent = duree(actuel.decrocheLe);
  }, 1000);
}
