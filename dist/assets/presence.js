// The office's presence as the switchboard shows it: the user's own status (with a note and an
// end), the sign-in of a member on a shared station with a personal 4-digit code, the members and
// stations of the office with their states, and the nine parking places, a parked call taken back
// from its place. The feed is read when the view is shown, every 15 seconds while it stays shown,
// and after each change the user makes.

import { el, vider } from "./dom.js";
import { invoquer } from "./pont.js";
import { commande, etat, surEtat } from "./etat.js";

const RYTHME = 15000;
const PLACES = [1, 2, 3, 4, 5, 6, 7, 8, 9];
const STATUTS_PAR_DEFAUT = [{ code: "disponible", libelle: "Disponible" }, { code: "en_soin", libelle: "En soin" }];

// "2026-01-01T10:00" in local time, for a datetime-local field, from an RFC 3339 text.
function versChampLocal(texte) {
  if (!texte) return "";
  const d = new Date(texte);
  if (Number.isNaN(d.getTime())) return "";
  const deux = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${deux(d.getMonth() + 1)}-${deux(d.getDate())}T${deux(d.getHours())}:${deux(d.getMinutes())}`;
}

// The field's local time as RFC 3339 UTC, or null when empty.
function depuisChampLocal(valeur) {
  if (!valeur) return null;
  const d = new Date(valeur);
  return Number.isNaN(d.getTime()) ? valeur : d.toISOString();
}

function heure(texte) {
  const d = new Date(texte);
  return Number.isNaN(d.getTime()) ? texte : d.toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
}

export function vuePresence(conteneur) {
  let presence = null;
  let membresOccupables = [];
  let minuteur = null;

  // ---- My status ----
  const choixStatut = el("select", { id: "statut-choix", name: "statut" });
  const note = el("input", { id: "statut-note", name: "note", maxlength: "40", autocomplete: "off",
    placeholder: "Par exemple : retour à 14 h" });
  const fin = el("input", { id: "statut-fin", name: "jusqua", type: "datetime-local" });
  const actuel = el("p", { class: "statut-actuel", role: "status" });
  const formStatut = el("form", { class: "carte mon-statut", "aria-label": "Mon statut" },
    el("h2", {}, "Mon statut"), actuel,
    el("div", { class: "champs" },
      el("label", { for: choixStatut.id }, el("span", {}, "Statut"), choixStatut),
      el("label", { for: note.id }, el("span", {}, "Note (40 caractères)"), note),
      el("label", { for: fin.id }, el("span", {}, "Jusqu’à"), fin)),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "principal" }, "Enregistrer")));
  formStatut.addEventListener("submit", async (e) => {
    e.preventDefault();
    const fait = await commande("regler_statut", { statut: choixStatut.value, note: note.value.trim() || null,
      jusqua: depuisChampLocal(fin.value) });
    if (fait === undefined) return;
    // Saved: the form follows the saved status again.
    statutModifie = false;
    dessinerStatut();
    await relire();
  });

  // ---- Shared station ----
  const membre = el("select", { id: "occupant-membre", name: "membre" });
  const code = el("input", { id: "occupant-code", name: "code", type: "password", inputmode: "numeric",
    maxlength: "4", autocomplete: "off", pattern: "[0-9]{4}" });
  const finSession = el("p", { class: "fin-session", role: "status" });
  const identite = el("p", { class: "occupant-actuel" });
  const sortir = el("button", { type: "button", class: "changer-occupant" }, "Changer de personne");
  const formOccupant = el("form", { class: "identification" },
    el("div", { class: "champs" },
      el("label", { for: membre.id }, el("span", {}, "Votre nom"), membre),
      el("label", { for: code.id }, el("span", {}, "Code personnel (4 chiffres)"), code)),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "principal" }, "M’identifier")));
  const carteOccupant = el("section", { class: "carte poste-partage", "aria-label": "Poste partagé", hidden: true },
    el("h2", {}, "Poste partagé"), finSession, identite, formOccupant, el("div", { class: "actions" }, sortir));
  formOccupant.addEventListener("submit", async (e) => {
    e.preventDefault();
    const nom = await commande("identifier_occupant", { membre: membre.value, code: code.value });
    code.value = "";
    if (nom !== undefined) await relire();
  });
  sortir.addEventListener("click", async () => {
    if ((await commande("changer_occupant")) !== undefined) await lireOccupants();
  });

  // ---- The office ----
  const listeMembres = el("ul", { class: "presence-membres" });
  const listePostes = el("ul", { class: "presence-postes" });
  const carteCabinet = el("section", { class: "carte cabinet-presence", "aria-label": "Le cabinet" },
    el("h2", {}, "Le cabinet"), el("h3", {}, "Personnes"), listeMembres, el("h3", {}, "Postes"), listePostes);

  // ---- Parking ----
  const grille = el("ol", { class: "places-parcage" });
  const carteParcage = el("section", { class: "carte parcage", "aria-label": "Parking d’appels" },
    el("h2", {}, "Parking d’appels"), grille);

  const etatLecture = el("p", { class: "discret lecture-presence", role: "status" });
  vider(conteneur);
  conteneur.append(el("div", { class: "presence" }, formStatut, carteOccupant, carteParcage, carteCabinet, etatLecture));

  function etiquette(libelle, etatTexte, statut) {
    const suite = [etatTexte, statut?.note, statut?.jusqua ? `jusqu’à ${heure(statut.jusqua)}` : null]
      .filter(Boolean).join(" · ");
    return [el("span", { class: "nom" }, libelle), el("span", { class: "discret" }, suite)];
  }

  // The form shows the saved status until the user changes a field; from then on their choice,
  // note and end stay as they are, whatever update comes, until they save it.
  let statutModifie = false;
  let offresAffichees = "";
  for (const champ of [choixStatut, note, fin]) {
    champ.addEventListener("input", () => { statutModifie = true; });
    champ.addEventListener("change", () => { statutModifie = true; });
  }
  function dessinerStatut() {
    const reglages = etat()?.reglages ?? {};
    const offerts = presence?.statuts?.length ? presence.statuts : STATUTS_PAR_DEFAUT;
    const offres = JSON.stringify(offerts.map((s) => [s.code, s.libelle]));
    if (offres !== offresAffichees) {
      // Only when the office's list changed; the option chosen stays chosen.
      const choisi = choixStatut.value;
      vider(choixStatut);
      for (const s of offerts) choixStatut.append(el("option", { value: s.code }, s.libelle || s.code));
      if (offerts.some((s) => s.code === choisi)) choixStatut.value = choisi;
      offresAffichees = offres;
    }
    const garde = document.activeElement;
    if (!statutModifie && garde !== choixStatut && garde !== note && garde !== fin) {
      const voulu = reglages.presence ?? "disponible";
      if (choixStatut.value !== voulu) choixStatut.value = voulu;
      if (note.value !== (reglages.presenceNote ?? "")) note.value = reglages.presenceNote ?? "";
      const jusqua = versChampLocal(reglages.presenceJusqua);
      if (fin.value !== jusqua) fin.value = jusqua;
    }
    const moi = presence?.moi;
    const libelle = moi && (moi.libelleEtat ||
      offerts.find((s) => s.code === (moi.statut ?? moi.etat))?.libelle || moi.etat);
    const texteActuel = moi
      ? [libelle, moi.note, moi.jusqua ? `jusqu’à ${heure(moi.jusqua)}` : null].filter(Boolean).join(" · ")
      : "";
    if (actuel.textContent !== texteActuel) actuel.textContent = texteActuel;
  }

  let membresAffiches = "";
  function dessinerOccupant() {
    const bloc = etat()?.poste?.occupant;
    carteOccupant.hidden = !bloc?.partage;
    if (!bloc?.partage) return;
    finSession.textContent = bloc.fin ?? "";
    identite.textContent = bloc.personne ? `Identifié : ${bloc.personne.nom ?? bloc.personne.id}` : "";
    formOccupant.hidden = Boolean(bloc.personne);
    sortir.hidden = !bloc.personne;
    const liste = JSON.stringify(membresOccupables.map((m) => [m.id, m.nom]));
    if (liste === membresAffiches) return;
    membresAffiches = liste;
    const choisi = membre.value;
    vider(membre);
    for (const m of membresOccupables) membre.append(el("option", { value: m.id }, m.nom));
    if (membresOccupables.some((m) => m.id === choisi)) membre.value = choisi;
  }

  // A person or a station is called from the list: a member through the station they are on.
  function appelerDepuis(libelle, numero) {
    return el("button", { type: "button", class: "appeler-presence", title: `Appeler ${libelle}`,
      "aria-label": `Appeler ${libelle}`, onclick: () => commande("appeler", { numero }) }, "Appeler");
  }

  let cabinetAffiche = "";
  function dessinerCabinet() {
    const moi = presence?.moi?.id;
    // Made again only when the feed's people or stations changed: a button under a press stays.
    const signature = JSON.stringify([presence?.membres ?? [], presence?.postes ?? [], moi ?? null]);
    if (signature === cabinetAffiche) return;
    cabinetAffiche = signature;
    vider(listeMembres);
    vider(listePostes);
    for (const m of presence?.membres ?? []) {
      const libelle = m.libelle || m.id;
      listeMembres.append(el("li", { class: "membre-presence", "data-id": m.id },
        ...etiquette(libelle, m.libelleEtat, m), m.poste && m.poste !== moi ? appelerDepuis(libelle, m.poste) : null));
    }
    for (const p of presence?.postes ?? []) {
      const qui = p.libelleOccupant || p.occupant?.nom || p.nomMembre;
      const libelle = qui ? `${p.libelle} (${qui})` : p.libelle || p.id;
      listePostes.append(el("li", { class: "poste-presence", "data-id": p.id, "data-etat": p.etat },
        ...etiquette(libelle, p.libelleEtat || p.etat, p), p.id !== moi ? appelerDepuis(libelle, p.id) : null));
    }
    if (!listeMembres.childElementCount) listeMembres.append(el("li", { class: "discret" }, "Personne à afficher."));
    if (!listePostes.childElementCount) listePostes.append(el("li", { class: "discret" }, "Aucun poste à afficher."));
  }

  let parcageAffiche = null;
  function dessinerParcage() {
    const places = presence?.places ?? [];
    const signature = JSON.stringify(places);
    if (signature === parcageAffiche) return;
    parcageAffiche = signature;
    vider(grille);
    for (const n of PLACES) {
      const prise = places.find((p) => p.place === n);
      const li = el("li", { class: `place ${prise ? "prise" : "libre"}`, "data-place": String(n) },
        el("strong", {}, prise?.libelle || `Place ${n}`),
        el("span", { class: "discret" }, prise ? prise.appelant ?? "Appel parqué" : "Libre"));
      if (prise)
        li.append(el("button", { type: "button", class: "principal", onclick: async () => {
          if ((await commande("reprendre_place", { place: n, etablissement: prise.etablissement || null,
            nom: prise.appelant ?? null })) !== undefined) await relire();
        } }, "Reprendre"));
      grille.append(li);
    }
  }

  function dessiner() {
    dessinerStatut();
    dessinerOccupant();
    dessinerCabinet();
    dessinerParcage();
  }

  // Background reads: a failure shows in the view, never as a notice.
  async function lireOccupants() {
    if (!etat()?.standard?.configure) return;
    try {
      membresOccupables = (await invoquer("occupants"))?.membres ?? [];
    } catch (erreur) {
      etatLecture.textContent = String(erreur);
    }
    dessinerOccupant();
  }

  async function relire() {
    if (!etat()?.standard?.configure) {
      etatLecture.textContent = "Ce poste n’est pas relié au standard du cabinet.";
      presence = null;
      dessiner();
      return;
    }
    try {
      await invoquer("relire_presence");
      presence = (await invoquer("messagerie"))?.presence ?? null;
      etatLecture.textContent = "";
    } catch (erreur) {
      etatLecture.textContent = String(erreur);
    }
    dessiner();
    if (!membresOccupables.length) await lireOccupants();
  }

  // A station paired meanwhile is read at once when the view is shown.
  let relie = false;
  surEtat((e) => {
    const maintenant = Boolean(e?.standard?.configure);
    if (maintenant && !relie && !conteneur.hidden) relire();
    relie = maintenant;
    dessinerStatut();
    dessinerOccupant();
  });

  // Read when shown, then every 15 seconds while shown.
  conteneur.addEventListener("montree", () => {
    relire();
    if (!minuteur) minuteur = setInterval(() => { if (!conteneur.hidden) relire(); }, RYTHME);
  });
  dessiner();
}
