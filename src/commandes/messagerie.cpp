/*
 * Turns the page's messaging requests into operations on the shared core, and their outcome into
 * JSON or a refusal. Commands take the core through le_coeur, then call the switchboard operations
 * or the overload of their own name that works on the core. Those overloads write the foreground,
 * focus and thread fields of etat.lien under coeur.verrou, and let go of it before waking a
 * signal, scheduling a directory reread or publishing. vue_messagerie reads that same link state
 * back for the page.
 */
#include "commandes/messagerie.hpp"

#include "cadre/configuration.hpp"
#include "coeur/appel.hpp"
#include "coeur/commandes_appel.hpp"
#include "coeur/etat_interface.hpp"
#include "commandes/outils.hpp"
#include "commun/base64.hpp"
#include "plateforme/telechargements.hpp"
#include "standard/messagerie_poste.hpp"
#include "standard/modeles/annuaire.hpp"
#include "standard/modeles/operations_messages.hpp"
#include "standard/modeles/presence.hpp"
#include "standard/pieces_poste.hpp"
#include "standard/presence.hpp"

#include <utility>

namespace quorlin::commandes::messagerie {

using commun::json::Valeur;
using outils::le_coeur;
namespace mp = standard::messagerie_poste;
namespace pp = standard::pieces_poste;
namespace pm = standard::modeles::messages;

namespace {

using Texte = std::optional<std::string>;

// Shared ending of the three sends. A refusal keeps just the error's texte; a sent message takes
// the same page form as the entries of vue_messagerie, so the page meets one shape for both.
ResultatCommande message_ou_refus(commun::Resultat<pm::MessagePoste, mp::ErreurStandard> envoi) {
    if (!envoi) return commun::erreur(std::move(envoi).erreur().texte);
    return pm::page_message_poste(*envoi);
}

}  // namespace

// Acts on a change, not on a repeat: the exchange stores the new value and yields the old one
// under the lock, so two equal reports cannot both go on. Becoming hidden also wakes the polls,
// but stops before the directory reread.
void messagerie_premier_plan(coeur::coeur::Coeur& coeur, bool visible) {
    {
        std::lock_guard verrou(coeur.verrou);
        if (std::exchange(coeur.etat.lien.messagerie_poste_visible, visible) == visible) return;
    }
    coeur.signal_lien_standard.reveiller();
    coeur.signal_messages.reveiller_tous();
    if (!visible) return;
    // The reread needs a shared owner and this function has a plain reference. When no shared_ptr
    // owns the core any more, lock() gives null and the reread is skipped.
    if (auto partage = coeur.weak_from_this().lock())
        standard::presence::programmer_relecture_annuaire(partage, standard::presence::RAISON_PREMIER_PLAN);
}

void fenetre_active(coeur::coeur::Coeur& coeur, bool active) {
    {
        std::lock_guard verrou(coeur.verrou);
        // The exchange must stay left of ||, where it runs whatever `active` is. After `!active`,
        // a lost focus would not be stored and the next gain would pass for a repeat. Going on
        // takes old false and new true.
        if (std::exchange(coeur.etat.lien.fenetre_active, active) || !active) return;
    }
    if (auto partage = coeur.weak_from_this().lock())
        standard::presence::programmer_relecture_annuaire(partage, standard::presence::RAISON_FENETRE);
}

// Replaces the stored thread whole, so an empty optional clears it. Nothing is woken or published
// here.
void fil_affiche(coeur::coeur::Coeur& coeur, std::optional<std::string> fil) {
    std::lock_guard verrou(coeur.verrou);
    coeur.etat.lien.fil_affiche = std::move(fil);
}

// Both fields are reset in one locked section, so a reader holding the lock cannot find one
// cleared and the other still set. Publishing follows once the lock is free.
void oublier_fil_notifie(coeur::coeur::Coeur& coeur) {
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.lien.fil_notifie.reset();
        coeur.etat.lien.fil_a_ouvrir.reset();
    }
    coeur::etat_interface::publier_etat(coeur);
}

// The first argument's type picks the overload: **coeur reaches the function that takes the core.
// The answer is null whether or not the flag changed.
ResultatCommande messagerie_premier_plan(ContexteCommande& contexte, const Arguments& arguments) {
    const auto visible = arguments.lire<bool>("visible");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    messagerie_premier_plan(**coeur, visible);
    return Valeur(nullptr);
}

ResultatCommande fenetre_active(ContexteCommande& contexte, const Arguments& arguments) {
    const auto active = arguments.lire<bool>("active");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    fenetre_active(**coeur, active);
    return Valeur(nullptr);
}

ResultatCommande fil_affiche(ContexteCommande& contexte, const Arguments& arguments) {
    auto fil = arguments.lire<std::optional<std::string>>("fil");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    fil_affiche(**coeur, std::move(fil));
    return Valeur(nullptr);
}

ResultatCommande oublier_fil_notifie(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    oublier_fil_notifie(**coeur);
    return Valeur(nullptr);
}

// Wakes the same two signals as a foreground change, without touching the flag or the directory.
// Null comes back at once and does not mean that a poll has finished.
ResultatCommande relire_messages(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    (*coeur)->signal_lien_standard.reveiller();
    (*coeur)->signal_messages.reveiller_tous();
    return Valeur(nullptr);
}

ResultatCommande relire_visio(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    (*coeur)->signal_visio.reveiller();
    return Valeur(nullptr);
}

// The fields are copied in one locked section so that they belong to the same moment; a revision
// read later could describe messages this list lacks. Building the JSON, whose cost grows with the
// list, then holds up no other thread.
Valeur vue_messagerie(coeur::coeur::Coeur& coeur) {
    bool disponible = false;
    std::vector<pm::MessagePoste> messages;
    std::optional<std::string> erreur;
    std::uint64_t revision = 0;
    std::optional<standard::modeles::presence::Presence> presence;
    {
        std::lock_guard verrou(coeur.verrou);
        const auto& lien = coeur.etat.lien;
        disponible = lien.messagerie_poste_disponible;
        messages = lien.messages_poste;
        erreur = lien.erreur_messagerie_poste;
        revision = lien.revision_messages_poste;
        presence = lien.presence;
    }
    Valeur vue = Valeur::object();
    vue["disponible"] = disponible;
    Valeur liste = Valeur::array();
    // Counted in the loop that builds the list, so the two agree: three messages of which
    // est_non_lu accepts one give three entries and nonLus 1. No messages give an empty array and
    // 0.
    std::size_t non_lus = 0;
    for (const auto& m : messages) {
        liste.push_back(pm::page_message_poste(m));
        if (pm::est_non_lu(m)) ++non_lus;
    }
    vue["messages"] = std::move(liste);
    vue["presence"] = presence ? standard::modeles::presence::serialiser_presence(*presence) : Valeur(nullptr);
    vue["nonLus"] = non_lus;
    vue["erreur"] = erreur ? Valeur(*erreur) : Valeur(nullptr);
    vue["revision"] = revision;
    return vue;
}

ResultatCommande messagerie(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return vue_messagerie(**coeur);
}

ResultatCommande envoyer_message(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Filled by position: texte and idClient are both strings, organisation and reponseA both
    // optional ones, so swapping two of a kind would still compile and send the wrong field.
    const mp::EnvoiTexte envoi{arguments.lire<Valeur>("destinataire"), arguments.lire<std::string>("texte"),
                               arguments.lire<std::string>("idClient"), arguments.lire<Texte>("organisation"),
                               arguments.lire<Texte>("reponseA")};
    return message_ou_refus(mp::envoyer_message(**coeur, envoi));
}

ResultatCommande envoyer_vocal(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    const mp::EnvoiVocal envoi{arguments.lire<Valeur>("destinataire"),
                               arguments.lire<std::string>("audio"),
                               arguments.lire<std::uint32_t>("dureeMs"),
                               arguments.lire<std::vector<std::uint8_t>>("ondes"),
                               arguments.lire<std::string>("idClient"),
                               arguments.lire<Texte>("organisation"),
                               arguments.lire<Texte>("reponseA")};
    return message_ou_refus(mp::envoyer_vocal(**coeur, envoi));
}

ResultatCommande envoyer_piece(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The order differs from the text message: texte is optional here and stands before idClient,
    // after the file and its name.
    const mp::EnvoiPiece envoi{arguments.lire<Valeur>("destinataire"), arguments.lire<std::string>("fichier"),
                               arguments.lire<std::string>("nom"),        arguments.lire<Texte>("texte"),
                               arguments.lire<std::string>("idClient"),   arguments.lire<Texte>("organisation"),
                               arguments.lire<Texte>("reponseA")};
    return message_ou_refus(mp::envoyer_piece(**coeur, envoi));
}

ResultatCommande marquer_messages_lus(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return outils::nul_ou_refus(mp::marquer_messages_lus(**coeur, arguments.lire<std::vector<std::string>>("ids")));
}

ResultatCommande prendre_message(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto pris = mp::prendre_message(**coeur, arguments.lire<std::string>("id"));
    if (!pris) return commun::erreur(std::move(pris).erreur());
    return Valeur(*pris);
}

ResultatCommande reagir_message(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return outils::nul_ou_refus(mp::reagir_message(**coeur, arguments.lire<std::string>("id"),
                                                   arguments.lire<std::string>("emoji"), arguments.lire<bool>("ajouter")));
}

ResultatCommande modifier_message(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return outils::nul_ou_refus(
        mp::modifier_message(**coeur, arguments.lire<std::string>("id"), arguments.lire<std::string>("texte")));
}

ResultatCommande supprimer_message(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return outils::nul_ou_refus(mp::supprimer_message(**coeur, arguments.lire<std::string>("id")));
}

ResultatCommande sms_patient(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto envoye = mp::sms_patient(**coeur, arguments.lire<std::string>("id"), arguments.lire<std::string>("texte"));
    if (!envoye) return commun::erreur(std::move(envoye).erreur());
    return Valeur(*envoye);
}

// JSON text cannot carry raw bytes, so the content travels as Base64, 4 characters for 3 bytes: an
// attachment of 3,000 bytes becomes 4,000 characters, held in memory beside the original.
ResultatCommande lire_piece(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto piece = pp::telecharger_piece(**coeur, arguments.lire<std::string>("id"), arguments.lire<std::string>("piece"));
    if (!piece) return commun::erreur(std::move(piece).erreur());
    Valeur reponse = Valeur::object();
    reponse["donnees"] = commun::base64::encoder_base64(piece->contenu.octets);
    reponse["mime"] = piece->contenu.mime;
    reponse["nom"] = piece->nom;
    return reponse;
}

// Same transport as lire_piece, but the bytes and type lie directly in the result, and the answer
// has no name.
ResultatCommande lire_vocal(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto vocal = pp::telecharger_vocal(**coeur, arguments.lire<std::string>("id"));
    if (!vocal) return commun::erreur(std::move(vocal).erreur());
    Valeur reponse = Valeur::object();
    reponse["audio"] = commun::base64::encoder_base64(vocal->octets);
    reponse["mime"] = vocal->mime;
    return reponse;
}

// Fetches by the same two ids as lire_piece, then writes the bytes as they are, with no Base64
// step.
ResultatCommande enregistrer_piece(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto piece = pp::telecharger_piece(**coeur, arguments.lire<std::string>("id"), arguments.lire<std::string>("piece"));
    if (!piece) return commun::erreur(std::move(piece).erreur());
    // The name comes with the attachment, so it is cleaned before it becomes part of a path; when
    // cleaning yields no name, `fichier` is used.
    const std::string nom = pm::assainir_nom_fichier(piece->nom).value_or("fichier");
    auto chemin = plateforme::telechargements::enregistrer_fichier(
        plateforme::telechargements::dossiers_candidats(cadre::configuration::IDENTIFIANT), nom, piece->contenu.octets);
    if (!chemin) return commun::erreur(std::move(chemin).erreur());
    return Valeur(chemin->string());
}

// The message must be found, carry a call with an open call-back and name a valid target, and the
// core must have a switchboard address. Dialling comes after these checks, so a refusal from them
// leaves no call begun.
ResultatCommande rappeler_patient(ContexteCommande& contexte, const Arguments& arguments) {
    auto noyau = le_coeur(contexte);
    if (!noyau) return commun::erreur(std::move(noyau).erreur());
    auto trouve = mp::trouver_message(**noyau, arguments.lire<std::string>("id"));
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    constexpr std::string_view IMPOSSIBLE = "Rappel impossible depuis l'application.";
    const auto& appel = trouve->message.appel;
    if (!appel || !appel->rappel) return commun::erreur(std::string(IMPOSSIBLE));
    // Tested before the target, so a closed line gets its own message even if the target is
    // malformed.
    if (!appel->rappel->disponible) return commun::erreur(std::string("Appels sortants fermés par le cabinet."));
    const std::string& cible = appel->rappel->cible;
    // `rappel-` is 7 characters long: `rappel` fails on length, while `rappel-12` passes length
    // and prefix and is left to est_identifiant_annuaire. The target is spliced into a SIP address
    // below, so its form matters.
    if (cible.size() < 7 || !cible.starts_with("rappel-") || !standard::modeles::annuaire::est_identifiant_annuaire(cible))
        return commun::erreur(std::string(IMPOSSIBLE));
    std::optional<std::string> hote;
    {
        std::lock_guard verrou((*noyau)->verrou);
        // The host is extracted into its own string under the lock, since the address may change
        // afterwards. An unset address and one that yields no domain both leave `hote` empty and
        // end in the same refusal.
        if (const auto& adresse = (*noyau)->etat.adresse_standard) hote = coeur::appel::extraire_domaine_uri(*adresse);
    }
    if (!hote) return commun::erreur(std::string(standard::client_standard::NON_RELIE));
    auto appele = coeur::commandes_appel::composer_appel(*noyau, "sip:" + cible + "@" + *hote, std::nullopt);
    if (!appele) return commun::erreur(std::move(appele).erreur());
    return Valeur(*appele);
}

}  // namespace quorlin::commandes::messagerie
