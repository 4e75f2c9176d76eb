// The position view: where this computer is, as the desktop's location service tells the
// program, read once or shared for a chosen time. While a sharing runs the program reads the
// position every 30 seconds and sends it as "position_v2", which also says when the sharing is
// over; the view shows the last position, until when it is shared, and its end. A refusal (no
// location service, or one that does not allow this program) is shown as the program words it.

import { ecouter, invoquer } from "./pont.js";
import { el } from "./dom.js";

const DUREES = [
  ["15min", "15 minutes"],
  ["1h", "1 heure"],
  ["8h", "8 heures"],
];

const degres = (x) => x.toLocaleString("fr-FR", { minimumFractionDigits: 5, maximumFractionDigits: 5 });
const metres = (x) => x.toLocaleString("fr-FR", { maximumFractionDigits: 0 });
const heure = (texte) => new Date(texte).toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
const maintenant = () => new Date().toLocaleTimeString("fr-FR");

export function vuePosition(section) {
  const coordonnees = el("p", { class: "coordonnees", id: "coordonnees" }, "Position inconnue");
  const precision = el("p", { class: "discret precision-position" });
  const lecture = el("p", { class: "discret lecture-position", role: "status" });
  const refus = el("p", { class: "refus refus-position", role: "alert" });
  const lire = el("button", { type: "button", class: "lire-position" }, "Lire ma position");
  const carte = el("section", { class: "carte ma-position", "aria-label": "Ma position" },
    el("h2", {}, "Ma position"), coordonnees, precision, lecture, refus, el("div", { class: "actions" }, lire));

  const duree = el("select", { id: "duree-partage", "aria-label": "Durée du partage" },
    DUREES.map(([v, t]) => el("option", { value: v }, t)));
  const partager = el("button", { type: "button", class: "principal partager-position" }, "Partager");
  const arreter = el("button", { type: "button", class: "danger arreter-partage", disabled: true }, "Arrêter le partage");
  const etat = el("p", { class: "etat-partage", id: "etat-partage", role: "status" }, "Aucun partage en cours.");
  const partage = el("section", { class: "carte partage-position", "aria-label": "Partage de la position" },
    el("h2", {}, "Partage de la position"),
    el("p", { class: "discret" },
      "Pendant le partage, la position est relue toutes les 30 secondes jusqu’à la fin choisie."),
    el("div", { class: "champs-partage" },
      el("label", { for: duree.id }, el("span", {}, "Durée")), duree, partager, arreter),
    etat);
  section.append(carte, partage);

  function montrerPosition(p) {
    coordonnees.textContent = `${degres(p.lat)}, ${degres(p.lon)}`;
    precision.textContent = `À ${metres(p.precision)} m près`;
    lecture.textContent = `Lue à ${maintenant()}`;
    refus.textContent = "";
  }
  function enCours(jusqua) {
    etat.textContent = `Partage en cours jusqu’à ${heure(jusqua)}.`;
    etat.className = "etat-partage en-cours";
    arreter.disabled = false;
  }

  lire.addEventListener("click", async () => {
    lire.disabled = true;
    lecture.textContent = "Lecture…";
    try {
      montrerPosition(await invoquer("position_actuelle"));
    } catch (erreur) {
      lecture.textContent = "";
      refus.textContent = String(erreur);
    }
    lire.disabled = false;
  });
  partager.addEventListener("click", async () => {
    partager.disabled = true;
    try {
      enCours((await invoquer("position_suivre", { duree: duree.value })).jusqua);
    } catch (erreur) {
      refus.textContent = String(erreur);
    }
    partager.disabled = false;
  });
  arreter.addEventListener("click", () => invoquer("position_arreter").catch((erreur) => {
    refus.textContent = String(erreur);
  }));

  ecouter("position_v2", (p) => {
    if (p?.etat === "position") {
      montrerPosition(p.position);
      enCours(p.jusqua);
    } else if (p?.etat === "erreur") {
      refus.textContent = p.texte;
      enCours(p.jusqua);
    } else if (p?.etat === "fin") {
      etat.textContent = `Le partage de position est terminé (prévu jusqu’à ${heure(p.jusqua)}).`;
      etat.className = "etat-partage termine";
      arreter.disabled = true;
    }
  });
}
