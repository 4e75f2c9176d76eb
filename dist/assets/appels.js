// The calls in progress, beside every view: each call with its state and its actions in fixed
// places (a button never moves when the call changes state: it is disabled when it does not
// apply), the in-call keypad, the transfer box (with a note for the colleague), the switchboard's
// own actions on a call it carries (a third party added through the switchboard, parking, the
// assistant), the note a transferred call brings, and the video calls (visio.js). Digits, "*" and
// "#" typed outside a field go to the call in progress as DTMF; Escape closes the keypad.

import { ecouter } from "./pont.js";
import { el, icone, placerEnfants } from "./dom.js";
import { clavier } from "./telephone.js";
import { panneauVisio } from "./visio.js";
import { appelsOuverts, aviser, commande, duree, etat, libelleAppel, phaseAppel, surEtat } from "./etat.js";

export function panneauAppels() {
  // What the user is doing with the calls, kept across updates.
  const choix = { clavierPour: null, transfertPour: null, conferencePour: null, touches: new Map(), fils: new Map() };
  const liste = el("div", { class: "liste-appels" });
  const vide = el("p", { class: "vide" }, "Aucun appel en cours.");
  const visios = panneauVisio();
  const compacte = el("button", { type: "button", class: "icone-seule", title: "Fenêtre compacte",
    "aria-label": "Fenêtre compacte", disabled: true,
    onclick: () => commande("mini_fenetre", { active: true }) }, icone("compacte"));
  // What a screen reader says of its own when a call changes state (a call that comes, is
  // answered, held, resumed or ends): one line per change, in a region it reads politely, which
  // is not drawn. The duration is not said: it is read on the card when asked for.
  const annonces = el("div", { class: "lecteur-ecran-seul", role: "status", "aria-live": "polite" });
  const panneau = el("aside", { class: "appels", "aria-label": "Appels en cours" },
    el("div", { class: "entete" }, el("h2", {}, "Appels"), compacte), liste, visios, annonces);
  // One card per open call, made once and then updated in place: a field being typed in, or a
  // button held down, is never swapped for a new one by a state update that comes meanwhile.
  const cartes = new Map();
  // Counts the cards ever made, for the id that names each.
  let numeroCarte = 0;
  // The state each call was last announced in, by call id.
  const annoncees = new Map();

  function bouton(texte, action, { classe } = {}) {
    return el("button", { type: "button", class: classe, onclick: action }, texte);
  }
  function regler(b, { texte, actif = true, presse, cache = false, classe } = {}) {
    if (texte !== undefined && b.textContent !== texte) b.textContent = texte;
    b.disabled = !actif;
    b.hidden = cache;
    if (presse === undefined) b.removeAttribute("aria-pressed");
    else b.setAttribute("aria-pressed", String(presse));
    if (classe !== undefined) for (const [nom, oui] of Object.entries(classe)) b.classList.toggle(nom, oui);
  }
  function texte(noeud, valeur) {
    if (noeud.textContent !== valeur) noeud.textContent = valeur;
  }
  // A part of a card that is made again only when what it shows changed.
  function partie(avant, signature, fabrique) {
    if (avant.signature === signature) return avant;
    return { signature, noeud: signature === null ? null : fabrique() };
  }

  // The call as the last state has it (the actions act on the latest, not on the card's first).
  const appelDe = (id) => appelsOuverts(etat()).find((x) => x.id === id);

  function envoyerTouches(id, t) {
    choix.touches.set(id, (choix.touches.get(id) ?? "") + t);
    commande("dtmf", { id, touches: t });
    const affichage = cartes.get(id)?.touches;
    if (affichage) affichage.textContent = choix.touches.get(id);
  }

  function nouvelleCarte(id) {
    // The card is named after the caller; its duration, state and detail are elements of their
    // own, as the web view leaves text spans of a flex row out of what a screen reader reads.
    const qui = el("strong", { class: "qui", id: `appel-qui-${++numeroCarte}` });
    const chrono = el("div", { class: "duree", role: "timer" });
    const phase = el("div", { class: "phase" });
    const detail = el("div", { class: "detail discret" });
    // What is on while it is on, in plain words: the microphone cut, the call recorded.
    // Each keeps its room while it is off, so that a badge coming or going moves no button.
    const muetSignal = el("span", { class: "signal-appel signal-muet eteint", title: "Micro coupé" }, "Micro coupé");
    const enregistreSignal = el("span", { class: "signal-appel signal-enregistre eteint", title: "Enregistrement en cours" },
      "Enregistrement en cours");
    // "On demand" recording: the recording is kept only when the user says so during the call; the
    // button and the badge that follows it share one place.
    const garder = el("button", { type: "button", class: "garder-enregistrement eteint", title: "Garder l’enregistrement",
      onclick: () => commande("conserver_enregistrement", { id }) }, "Garder l’enregistrement");
    const signaux = el("div", { class: "signaux-appel", role: "status" }, muetSignal,
      el("span", { class: "place-enregistrement" }, enregistreSignal, garder));
    const b = {
      muet: bouton("Muet", () => {
        const a = appelDe(id);
        if (a) commande("muet", { id, actif: !a.muet });
      }),
      attente: bouton("Attente", () => {
        const a = appelDe(id);
        if (a) commande("attente", { id, active: a.phase !== "attente" });
      }),
      clavier: bouton("Clavier", () => basculer("clavierPour", id)),
      decrocher: bouton("Décrocher", () => commande("decrocher", { id }), { classe: "principal large" }),
      transferer: bouton("Transférer", () => basculer("transfertPour", id), { classe: "large" }),
      raccrocher: bouton("Raccrocher", () => commande("raccrocher", { id }), { classe: "danger" }),
    };
    const noeud = el("article", { class: "carte appel", "data-id": id, "aria-labelledby": qui.id },
      el("div", { class: "entete" }, qui, chrono),
      el("div", { class: "sous-titre" }, phase, detail),
      signaux,
      el("div", { class: "actions-appel" }, b.muet, b.attente, b.clavier, b.decrocher, b.transferer, b.raccrocher));
    return { noeud, qui, chrono, phase, detail, signaux, muetSignal, enregistreSignal, garder, b, touches: null,
      lien: {}, fiche: {}, note: {}, standard: {}, conference: {}, clavier: {}, transfert: {} };
  }

  function majCarte(c, a, ouverts) {
    const entrant = a.phase === "sonne" && a.sens === "entrant";
    const etabli = a.phase === "en_cours";
    const tenu = a.phase === "attente";
    const sonneEnFace = a.phase === "numerotation" && a.sonnerieDistante;
    c.noeud.className = `carte appel phase-${a.phase}${sonneEnFace ? " sonnerie-distante" : ""}${a.muet ? " muet" : ""}` +
      `${a.enregistre ? " enregistre" : ""}`;
    const nom = libelleAppel(a);
    texte(c.qui, nom);
    c.qui.title = nom;
    if (c.chrono.dataset.depuis !== (a.decrocheLe ?? "")) c.chrono.dataset.depuis = a.decrocheLe ?? "";
    texte(c.chrono, duree(a.decrocheLe));
    texte(c.phase, phaseAppel(a));
    texte(c.detail, [a.nom && a.numero ? a.numero : null, a.transfertVers ? `vers ${a.transfertVers}` : null]
      .filter(Boolean).join(" · "));
    c.muetSignal.classList.toggle("eteint", !a.muet);
    c.enregistreSignal.classList.toggle("eteint", !a.enregistre);
    c.garder.classList.toggle("eteint", !a.enregistrementProposable || a.enregistre);
    c.garder.disabled = c.garder.classList.contains("eteint");

    regler(c.b.muet, { actif: !entrant && (etabli || tenu), presse: entrant ? undefined : Boolean(a.muet),
      classe: { actif: Boolean(a.muet) } });
    regler(c.b.attente, { texte: tenu ? "Reprendre" : "Attente", actif: !entrant && (etabli || tenu),
      classe: { principal: tenu } });
    regler(c.b.clavier, { actif: !entrant && etabli, presse: entrant ? undefined : choix.clavierPour === a.id });
    regler(c.b.decrocher, { cache: !entrant });
    regler(c.b.transferer, { cache: entrant, actif: etabli || tenu, presse: choix.transfertPour === a.id });
    regler(c.b.raccrocher, { texte: entrant ? "Refuser" : "Raccrocher" });

    // The parts under the actions, in a fixed order; each made again only when it changed.
    // The row that joins calls keeps its place on the card whether it applies or not, so that
    // nothing under it moves when another call comes or goes: a personal call offers "Conférence",
    // disabled while there is nothing to join; a row once shown on a switchboard call stays,
    // disabled, once it no longer applies.
    const lien = lienAppels(a, ouverts);
    const genre = lien?.genre ?? (a.viaStandard ? null : "reunir");
    if (genre) c.lien = partie(c.lien, `${genre}${a.viaStandard ? " standard" : ""}`, () => actionsLien(a.id, genre, a.viaStandard));
    if (c.lien.noeud) majLien(c.lien.noeud, lien);
    const fil = choix.fils.get(a.id);
    c.fiche = partie(c.fiche, a.client ? JSON.stringify([a.client, fil ?? null]) : null, () => ficheAppelant(a));
    c.note = partie(c.note, a.noteTransfert ? JSON.stringify(a.noteTransfert) : null, () =>
      el("p", { class: "note-transfert" },
        el("strong", {}, a.noteTransfert.de ? `Note de ${a.noteTransfert.de} : ` : "Note : "), a.noteTransfert.texte));
    c.standard = partie(c.standard, a.viaStandard && !entrant ? "oui" : null, () => actionsStandard(a.id));
    if (c.standard.noeud) {
      for (const b of c.standard.noeud.querySelectorAll("button")) b.disabled = !(etabli || tenu);
      c.standard.noeud.querySelector(".conference-ouvrir").setAttribute("aria-pressed", String(choix.conferencePour === a.id));
    }
    c.conference = partie(c.conference, choix.conferencePour === a.id ? "ouvert" : null, () => formulaireConference(a.id));
    c.clavier = partie(c.clavier, choix.clavierPour === a.id ? "ouvert" : null, () => {
      c.touches = el("output", { class: "touches", "aria-label": "Touches envoyées" }, choix.touches.get(a.id) ?? "");
      return el("div", { class: "clavier-appel" }, c.touches, clavier((t) => envoyerTouches(a.id, t)));
    });
    if (!c.clavier.noeud) c.touches = null;
    c.transfert = partie(c.transfert, choix.transfertPour === a.id ? "ouvert" : null, () => formulaireTransfert(a.id));
    const voulues = [c.lien, c.fiche, c.note, c.standard, c.conference, c.clavier, c.transfert].map((p) => p.noeud).filter(Boolean);
    placerEnfants(c.noeud, 4, voulues);
  }

  // How this call stands with the others, for the actions that join two calls or hand one over: an
  // attended transfer ("consultation": the colleague called while the client waits; its actions
  // are on the client's card, which comes first, the colleague's leg being placed after it), a
  // three-way call, or two answered calls of the personal account that could become one.
  function lienAppels(a, ouverts) {
    if (a.conference) return a.viaStandard ? null : { genre: "conference" };
    const jambe = a.lieA ? ouverts.find((x) => x.id === a.lieA) ?? null : null;
    if (jambe) return ouverts.indexOf(jambe) > ouverts.indexOf(a) ? { genre: "consultation", jambe, deux: ouverts.length === 2 } : null;
    // Prepared, the colleague not dialled yet.
    if (a.phase === "transfert" && !a.transfertVers) return { genre: "consultation", jambe: null };
    const joignables = ouverts.filter((x) => x.decrocheLe && !x.viaStandard && !x.lieA && !x.conference &&
      (x.phase === "en_cours" || x.phase === "attente"));
    if (ouverts.length === 2 && joignables.length === 2 && joignables.includes(a)) return { genre: "reunir" };
    return null;
  }

  function actionsLien(id, genre, viaStandard) {
    const lienActuel = () => {
      const a = appelDe(id);
      return a ? lienAppels(a, appelsOuverts(etat())) : null;
    };
    if (genre === "conference")
      return el("div", { class: "actions-lien", "aria-label": "Conférence" },
        bouton("Quitter la conférence", () => commande("quitter_conference", { id })));
    if (genre === "reunir")
      return el("div", { class: "actions-lien", "aria-label": "Deux appels" },
        bouton("Conférence", () => commande("conference", { id })));
    // The consultation: switch between the two, join them, hand the client over, or take the
    // client back and hang the colleague up.
    return el("div", { class: "actions-lien", "aria-label": "Transfert en préparation" },
      bouton("Basculer", () => {
        const l = lienActuel();
        const a = appelDe(id);
        if (l?.jambe && a) commande("basculer", { id: a.phase === "en_cours" ? l.jambe.id : id });
      }, { classe: "basculer" }),
      viaStandard ? null : bouton("Conférence", () => commande("conference", { id }), { classe: "reunir" }),
      bouton("Mettre en relation", () => commande("transfert_assiste_finir", { id }), { classe: "principal finir" }),
      bouton("Annuler", () => commande("transfert_assiste_annuler", { id }), { classe: "annuler" }));
  }

  // What applies now: switching and joining once the colleague has answered, handing over once
  // the colleague is called; nothing when the calls are no longer linked.
  function majLien(noeud, lien) {
    if (lien?.genre !== "consultation") {
      for (const b of noeud.querySelectorAll("button")) b.disabled = !lien;
      return;
    }
    const repondu = Boolean(lien.jambe?.decrocheLe);
    noeud.querySelector(".basculer").disabled = !repondu;
    const reunir = noeud.querySelector(".reunir");
    if (reunir) reunir.disabled = !(repondu && lien.deux);
    noeud.querySelector(".finir").disabled = !lien.jambe;
  }

  function actionsStandard(id) {
    return el("div", { class: "actions-standard", "aria-label": "Actions du standard" },
      bouton("Conférence", () => basculer("conferencePour", id), { classe: "conference-ouvrir" }),
      bouton("Retirer l’invité", () => commande("conference_annuler")),
      bouton("Parquer", () => commande("parquer", { id })),
      bouton("À Nox", () => commande("transferer_a_nox", { id })));
  }

  function formulaireConference(id) {
    const invite = el("input", { type: "text", placeholder: "Poste ou numéro", "aria-label": "Ajouter à l’appel" });
    const f = el("form", { class: "conference" }, invite, el("button", { type: "submit", class: "principal" }, "Ajouter"));
    f.addEventListener("submit", async (e) => {
      e.preventDefault();
      if (!invite.value.trim()) return;
      const reponse = await commande("conference_ajouter", { id, cible: invite.value.trim() });
      if (reponse === undefined) return;
      if (reponse.statut >= 200 && reponse.statut < 300) basculer("conferencePour", null);
      else aviser(reponse.corps?.erreur ?? `Le standard refuse l’ajout (${reponse.statut}).`, "erreur");
    });
    f.addEventListener("keydown", (e) => {
      if (e.key === "Escape") basculer("conferencePour", null);
    });
    queueMicrotask(() => invite.focus());
    return f;
  }

  function formulaireTransfert(id) {
    const cible = el("input", { type: "text", placeholder: "Poste, numéro, nom ou adresse", "aria-label": "Transférer à" });
    const note = el("textarea", { rows: "2", maxlength: "280", placeholder: "Note pour le collègue (facultative)",
      "aria-label": "Note de transfert" });
    const envoyer = el("button", { type: "submit", class: "principal" }, "Transférer");
    // The attended transfer: the call waits while the colleague is called, and is handed over
    // (or taken back) from the card once the colleague has been told.
    const consulter = el("button", { type: "submit", class: "consulter",
      title: "Mettre l’appel en attente et appeler d’abord le collègue" }, "Appeler d’abord");
    const f = el("form", { class: "transfert" }, cible, note, envoyer, consulter);
    f.addEventListener("submit", async (e) => {
      e.preventDefault();
      if (!cible.value.trim()) return;
      envoyer.disabled = consulter.disabled = true;
      const args = { id, cible: cible.value.trim(), note: note.value.trim() || null };
      const fait = await commande(e.submitter === consulter ? "transfert_assiste_debut" : "transfert_aveugle", args);
      envoyer.disabled = consulter.disabled = false;
      if (fait !== undefined) basculer("transfertPour", null);
    });
    f.addEventListener("keydown", (e) => {
      if (e.key === "Escape") basculer("transfertPour", null);
    });
    queueMicrotask(() => cible.focus());
    return f;
  }

  // The caller the office service identified: who, the card, the last exchanges and a thread.
  function ficheAppelant(a) {
    const cl = a.client;
    const contrat = cl.dernierContrat;
    const resume = [cl.agence, contrat ? [contrat.type?.libelle, contrat.compagnie].filter(Boolean).join(" · ") : null,
      cl.derniereActivite].filter(Boolean).join(" — ");
    const bloc = el("section", { class: "client-appelant", "aria-label": "Client Velmorand" },
      el("div", { class: "entete" }, el("span", { class: "discret" }, resume || "Client Velmorand"),
        bouton("Fiche", () => commande("ouvrir_fiche_appelant", { id: a.id }), { actif: Boolean(cl.url) })));
    const fil = choix.fils.get(a.id);
    for (const h of cl.historique ?? []) {
      const ligne = el("div", { class: "echange" },
        el("span", { class: "libelle", title: h.extrait ?? "" }, [h.date, h.libelle].filter(Boolean).join(" · ")),
        h.id ? bouton("Fil", () => lireFil(a.id, h.id), { presse: fil?.entree === h.id }) : null,
        h.url ? bouton("Ouvrir", () => commande("ouvrir_echange_appelant", { id: a.id, entree: h.id ?? "" })) : null);
      bloc.append(ligne);
      if (fil?.entree === h.id)
        bloc.append(el("ol", { class: "fil" }, fil.messages.length === 0 ? el("li", { class: "discret" }, "Aucun message.")
          : fil.messages.map((m) => el("li", { class: m.sens === "ENVOYE" ? "envoye" : "recu" },
            el("span", { class: "discret" }, [m.auteur, m.date].filter(Boolean).join(" · ")), el("p", {}, m.texte)))));
    }
    return bloc;
  }

  async function lireFil(id, entree) {
    if (choix.fils.get(id)?.entree === entree) choix.fils.delete(id);
    else {
      const reponse = await commande("fil_conversation", { id, entree });
      if (reponse === null) aviser("Ce fil n’est pas disponible.");
      if (!reponse) return;
      choix.fils.set(id, { entree, messages: reponse.messages });
    }
    dessiner(etat());
  }

  function basculer(quoi, id) {
    choix[quoi] = id === null || choix[quoi] === id ? null : id;
    dessiner(etat());
  }

  // Says each call whose state changed since it was last said, an ended call included.
  function annoncer(e) {
    const appels = e?.appels ?? [];
    const lignes = [];
    for (const a of appels) {
      const phase = phaseAppel(a);
      if (annoncees.get(a.id) !== phase) lignes.push(`${libelleAppel(a)} : ${phase}`);
      annoncees.set(a.id, phase);
    }
    for (const id of annoncees.keys()) if (!appels.some((a) => a.id === id)) annoncees.delete(id);
    // New lines in place of the old: a screen reader says what is added to the region.
    if (lignes.length > 0) annonces.replaceChildren(...lignes.map((l) => el("div", {}, l)));
  }

  function dessiner(e) {
    const ouverts = appelsOuverts(e);
    const ids = new Set(ouverts.map((a) => a.id));
    for (const quoi of ["clavierPour", "transfertPour", "conferencePour"]) if (!ids.has(choix[quoi])) choix[quoi] = null;
    for (const id of choix.touches.keys()) if (!ids.has(id)) choix.touches.delete(id);
    for (const id of choix.fils.keys()) if (!ids.has(id)) choix.fils.delete(id);
    for (const [id, c] of cartes)
      if (!ids.has(id)) {
        c.noeud.remove();
        cartes.delete(id);
      }
    compacte.disabled = ouverts.length === 0;
    panneau.classList.toggle("occupe", ouverts.length > 0);
    document.body.classList.toggle("en-appel", ouverts.some((a) => a.phase !== "sonne" || a.sens !== "entrant"));
    const voulues = [];
    for (const a of ouverts) {
      let c = cartes.get(a.id);
      if (!c) cartes.set(a.id, (c = nouvelleCarte(a.id)));
      majCarte(c, a, ouverts);
      voulues.push(c.noeud);
    }
    if (ouverts.length === 0) voulues.push(vide);
    placerEnfants(liste, 0, voulues);
    annoncer(e);
  }

  // Keys typed outside a field: DTMF to the call in progress, else the dial box.
  document.addEventListener("keydown", (e) => {
    if (e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
    if (document.querySelector("dialog[open]")) return;
    const cible = e.target;
    const champ = cible instanceof HTMLElement && cible.closest("input, textarea, select, [contenteditable]");
    if (e.key === "Escape") {
      if (choix.clavierPour || choix.transfertPour) {
        choix.clavierPour = null;
        choix.transfertPour = null;
        dessiner(etat());
      }
      return;
    }
    if (champ || !/^[0-9*#]$/.test(e.key)) return;
    e.preventDefault();
    const enCours = appelsOuverts(etat()).find((a) => a.phase === "en_cours");
    if (enCours) envoyerTouches(enCours.id, e.key);
    else document.dispatchEvent(new CustomEvent("composer-touche", { detail: e.key }));
  });

  surEtat(dessiner);
  setInterval(() => {
    for (const d of panneau.querySelectorAll(".duree[data-depuis]"))
      if (d.dataset.depuis) d.textContent = duree(d.dataset.depuis);
  }, 1000);
  ecouter("transferer", () => {
    const a = appelsOuverts(etat()).find((x) => x.phase === "en_cours" || x.phase === "attente");
    // Opens the panel; pressed again, it stays open.
    if (a && choix.transfertPour !== a.id) basculer("transfertPour", a.id);
  });
  return panneau;
}
