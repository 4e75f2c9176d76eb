#include "cadre/aiguillage.hpp"

#include "cadre/autorisations.hpp"
#include "cadre/journaliseur.hpp"
#include "coeur/coeur.hpp"
#include "coeur/etat_interface.hpp"
#include "coffre/comptes.hpp"
#include "commandes/appels.hpp"
#include "commandes/autorisations_systeme.hpp"
#include "commandes/cabinet.hpp"
#include "commandes/comptes.hpp"
#include "commandes/fenetres.hpp"
#include "commandes/historique.hpp"
#include "commandes/maj.hpp"
#include "commandes/messagerie.hpp"
#include "commandes/perso.hpp"
#include "commandes/perso_contenus.hpp"
#include "commandes/perso_liaison.hpp"
#include "commandes/poste.hpp"
#include "commandes/reglages.hpp"
#include "commandes/securite.hpp"
#include "commandes/telephone.hpp"
#include "commandes/visio.hpp"
#include "commun/admission.hpp"
#include "commun/taches.hpp"
#include "e2e/moderation.hpp"
#include "e2e/pieces.hpp"
#include "commun/texte.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace quorlin::cadre::aiguillage {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::cadre::aiguillage";

namespace comptes = coffre::comptes;
namespace appels = commandes::appels;
namespace fenetres = commandes::fenetres;
namespace hist = commandes::historique;
namespace cmd_comptes = commandes::comptes;
namespace cmd_reglages = commandes::reglages;
namespace cmd_poste = commandes::poste;
namespace cmd_cabinet = commandes::cabinet;
namespace cmd_messagerie = commandes::messagerie;
namespace securite = commandes::securite;
namespace autor = commandes::autorisations_systeme;
namespace tel = commandes::telephone;
namespace cmd_visio = commandes::visio;
namespace cmd_perso = commandes::perso;
namespace cmd_contenus = commandes::perso_contenus;
namespace cmd_liaison = commandes::perso_liaison;
namespace json = commun::json;
using plateforme::bureau::Reponse;

using Texte = std::string;
using Textes = std::vector<std::string>;
using Octets = std::vector<std::uint8_t>;
using Paires = std::vector<std::vector<std::string>>;   // [[clé, valeur], …]

constexpr Mode S = Mode::Synchrone;
constexpr Mode A = Mode::Asynchrone;

// The arguments that carry a file or a request body of their own: each feature refuses what is
// over its own limit in its own words, so these sizes stay above those limits.
constexpr std::size_t TAILLE_FICHIER = TAILLE_MESSAGE_MAX;
constexpr std::size_t TAILLE_VOCAL = 2 * 1024 * 1024;
constexpr std::size_t TAILLE_CORPS = 2 * 1024 * 1024;

// The page's first look at the state, then the same snapshot the "etat" event carries.
ResultatCommande etat(ContexteCommande& contexte, const Arguments&) {
    const auto& noyau = contexte.application.coeur;
    if (!noyau) return commun::erreur(std::string(INDISPONIBLE));
    return json::valeur(coeur::etat_interface::construire_etat_interface(*noyau));
}

// Sorted by name, byte by byte. A record argument whose record belongs to a feature not built
// yet is checked as any JSON value here; its issue names the record in its place.
constexpr Commande COMMANDES[] = {
    {"api_poste", A, {requis<Texte>("methode"), requis<Texte>("chemin"), option<Paires>("requete"),
                      option<Valeur>("corps", TAILLE_CORPS)}, &cmd_poste::api_poste},
    {"appairer", A, {requis<Texte>("domaine"), requis<Texte>("code")}, &cmd_poste::appairer},
    {"appairer_poste", A, {requis<Texte>("code"), option<Texte>("nom")}, &cmd_poste::appairer_poste},
    {"appel_compte_a_accepter", S, {}, &cmd_visio::appel_compte_a_accepter},
    {"appel_compte_fini", S, {requis<Texte>("appel"), option<bool>("repondu")}, &cmd_visio::appel_compte_fini},
    {"appel_compte_manque", S, {requis<Texte>("appel"), option<Texte>("nom"), option<bool>("video"),
                                option<Texte>("depuis")}, &cmd_visio::appel_compte_manque},
    {"appeler", S, {requis<Texte>("numero"), option<Texte>("ligne")}, &appels::appeler},
    {"attente", S, {requis<Texte>("id"), requis<bool>("active")}, &appels::attente},
    {"autorisations_telephone", A, {}, &autor::nul},
    {"autoriser_micro", A, {requis<bool>("demander")}, &autor::accordee},
    {"autoriser_visio", A, {requis<bool>("demander")}, &autor::accordee},
    {"basculer", S, {requis<Texte>("id")}, &appels::basculer},
    {"basculer_ligne_poste", A, {requis<Texte>("etablissement"), requis<bool>("active")},
     &cmd_poste::basculer_ligne_poste},
    {"biometrie_confirmer", A, {requis<Texte>("raison")}, &securite::biometrie_confirmer},
    {"biometrie_etat", A, {}, &securite::biometrie_etat},
    {"changer_occupant", A, {}, &cmd_poste::changer_occupant},
    {"cle_appareil_creer", A, {}, &securite::cle_appareil_creer},
    {"cle_appareil_effacer", A, {}, &securite::cle_appareil_effacer},
    {"cle_appareil_etat", A, {}, &securite::cle_appareil_etat},
    {"cle_appareil_signer", A, {requis<Texte>("defi"), option<Texte>("raison")},
     &securite::cle_appareil_signer},
    {"client_appelant", A, {option<Texte>("id"), option<Texte>("historique"),
                            option<Texte>("organisation")}, &cmd_poste::client_appelant},
    {"code_app_definir", A, {requis<Texte>("code"), option<Texte>("ancien")}, &securite::code_app_definir},
    {"code_app_effacer", A, {option<Texte>("ancien")}, &securite::code_app_effacer},
    {"code_app_etat", S, {}, &securite::code_app_etat},
    {"code_app_verifier", A, {requis<Texte>("code")}, &securite::code_app_verifier},
    {"conference", S, {requis<Texte>("id")}, &appels::conference},
    {"conference_ajouter", A, {requis<Texte>("id"), requis<Texte>("cible")}, &cmd_poste::conference_ajouter},
    {"conference_annuler", A, {}, &cmd_poste::conference_annuler},
    {"conserver_enregistrement", S, {requis<Texte>("id")}, &appels::conserver_enregistrement},
    {"contact", A, {requis<Texte>("numero")}, &cmd_cabinet::contact},
    {"contacts_demander", A, {}, &tel::contacts_demander},
    {"contacts_etat", A, {}, &tel::contacts_etat},
    {"contacts_telephone", A, {}, &tel::contacts_telephone},
    {"decrocher", S, {requis<Texte>("id")}, &appels::decrocher},
    {"demander_autorisation", A, {requis<Texte>("genre")}, &autor::accordee},
    {"demander_notifications", S, {}, &autor::nul},
    {"desappairer", S, {}, &cmd_cabinet::desappairer},
    // Drawing and reading QR pictures takes a while: never on the main thread.
    {"dessiner_qr", A, {requis<Texte>("texte")}, &cmd_liaison::dessiner_qr},
    {"deverrouiller_telephone", S, {}, &autor::nul},
    {"dtmf", S, {requis<Texte>("id"), requis<Texte>("touches")}, &appels::dtmf},
    {"e2e_accepter_nouvelle_cle", A, {requis<Texte>("contact")}, &cmd_contenus::e2e_accepter_nouvelle_cle},
    {"e2e_ajouter", A, {requis<Texte>("conversationId"), requis<Textes>("membres")}, &cmd_perso::e2e_ajouter},
    {"e2e_annuler_remplacement", A, {}, &cmd_contenus::e2e_annuler_remplacement},
    {"e2e_attente_ajout", A, {}, &cmd_liaison::e2e_attente_ajout},
    {"e2e_autoriser_appareil", A, {option<Texte>("qr"), option<Texte>("demandeId"),
                                   option<Texte>("codeLiaison")}, &cmd_liaison::e2e_autoriser_appareil},
    {"e2e_chercher", A, {requis<Texte>("texte")}, &cmd_perso::e2e_chercher},
    {"e2e_cle_appel", A, {requis<Texte>("conversationId"), requis<Texte>("appelId")}, &cmd_perso::e2e_cle_appel},
    {"e2e_cle_appel_synchronisee", A, {requis<Texte>("conversationId"), requis<Texte>("appelId"),
                                       option<std::uint64_t>("epoque")}, &cmd_perso::e2e_cle_appel_synchronisee},
    {"e2e_code_securite", A, {requis<Texte>("contact")}, &cmd_contenus::e2e_code_securite},
    {"e2e_completer_groupes", A, {}, &cmd_perso::e2e_completer_groupes},
    {"e2e_creer", A, {requis<Texte>("conversationId"), requis<Textes>("membres")}, &cmd_perso::e2e_creer},
    {"e2e_demandes_ajout", A, {}, &cmd_liaison::e2e_demandes_ajout},
    {"e2e_effacer_local", A, {}, &cmd_perso::e2e_effacer_local},
    {"e2e_enregistrer_piece", A, {requis<e2e::pieces::DescripteurPiece>("descripteur")},
     &cmd_contenus::e2e_enregistrer_piece},
    {"e2e_envoyer", A, {requis<Texte>("conversationId"), requis<Texte>("texte"),
                        requis<bool>("demandeVersInconnu")}, &cmd_perso::e2e_envoyer},
    {"e2e_envoyer_piece", A, {requis<Texte>("conversationId"), requis<Texte>("nom"),
                              requis<Texte>("typeMime"), requis<Texte>("contenu", TAILLE_FICHIER),
                              requis<bool>("demandeVersInconnu")}, &cmd_contenus::e2e_envoyer_piece},
    {"e2e_historique", A, {requis<Texte>("conversationId")}, &cmd_perso::e2e_historique},
    // Decoding an image takes a while: never on the main thread.
    {"e2e_image_sensible", A, {requis<Texte>("contenu", TAILLE_FICHIER)}, &cmd_contenus::e2e_image_sensible},
    {"e2e_lire_piece", A, {requis<e2e::pieces::DescripteurPiece>("descripteur")}, &cmd_contenus::e2e_lire_piece},
    {"e2e_marquer_verifie", A, {requis<Texte>("contact")}, &cmd_contenus::e2e_marquer_verifie},
    {"e2e_moderer", A, {requis<e2e::moderation::Relation>("relation"),
                        requis<e2e::moderation::ReglagesModeration>("reglages"),
                        requis<Texte>("texte"), requis<Texte>("nomAffiche"),
                        requis<bool>("membreVerifieCabinet"), requis<bool>("imageSensible"),
                        requis<bool>("reputationFaible")}, &cmd_contenus::e2e_moderer},
    {"e2e_nouveau_code", A, {}, &cmd_liaison::e2e_nouveau_code},
    {"e2e_ouvrir", A, {requis<Texte>("base"), requis<Texte>("jeton"), requis<Texte>("compteId")}, &cmd_perso::e2e_ouvrir},
    {"e2e_ouvrir_session", A, {}, &cmd_perso::e2e_ouvrir_session},
    {"e2e_preuves_signalement", A, {requis<Texte>("conversationId"), requis<Textes>("messages")},
     &cmd_contenus::e2e_preuves_signalement},
    {"e2e_refuser_appareil", A, {requis<Texte>("demandeId")}, &cmd_liaison::e2e_refuser_appareil},
    {"e2e_restaurer", A, {requis<Texte>("code")}, &cmd_liaison::e2e_restaurer},
    {"e2e_retirer", A, {requis<Texte>("conversationId"), requis<Texte>("compteId")}, &cmd_perso::e2e_retirer},
    {"e2e_sauvegarder", A, {requis<Texte>("code")}, &cmd_liaison::e2e_sauvegarder},
    {"e2e_scanner_code", A, {requis<Texte>("contact"), requis<Texte>("qr")}, &cmd_contenus::e2e_scanner_code},
    {"e2e_synchroniser", A, {}, &cmd_perso::e2e_synchroniser},
    {"e2e_synchroniser_long", A, {option<std::uint8_t>("attendre")}, &cmd_perso::e2e_synchroniser_long},
    {"effacer_historique", S, {}, &hist::effacer_historique},
    {"enregistrer_cle_identification", A, {requis<Texte>("cle")}, &cmd_cabinet::enregistrer_cle_identification},
    {"enregistrer_compte_sip", S, {requis<comptes::CompteSip>("compte")}, &cmd_comptes::enregistrer_compte_sip},
    {"enregistrer_compte_standard", A, {requis<comptes::CompteStandard>("compte")},
     &cmd_comptes::enregistrer_compte_standard},
    {"enregistrer_piece", A, {requis<Texte>("id"), requis<Texte>("piece")}, &cmd_messagerie::enregistrer_piece},
    {"envoyer_message", A, {requis<Valeur>("destinataire"), requis<Texte>("texte"),
                            requis<Texte>("idClient"), option<Texte>("organisation"),
                            option<Texte>("reponseA")}, &cmd_messagerie::envoyer_message},
    {"envoyer_note", A, {requis<Texte>("id"), requis<Texte>("texte")}, &cmd_poste::envoyer_note},
    {"envoyer_piece", A, {requis<Valeur>("destinataire"), requis<Texte>("fichier", TAILLE_FICHIER),
                          requis<Texte>("nom"), option<Texte>("texte"), requis<Texte>("idClient"),
                          option<Texte>("organisation"), option<Texte>("reponseA")}, &cmd_messagerie::envoyer_piece},
    {"envoyer_vocal", A, {requis<Valeur>("destinataire"), requis<Texte>("audio", TAILLE_VOCAL),
                          requis<std::uint32_t>("dureeMs"), requis<Octets>("ondes"),
                          requis<Texte>("idClient"), option<Texte>("organisation"),
                          option<Texte>("reponseA")}, &cmd_messagerie::envoyer_vocal},
    {"etat", S, {}, &etat},
    {"etat_maj", A, {}, &fenetres::etat_maj},
    {"fenetre_active", S, {requis<bool>("active")}, &cmd_messagerie::fenetre_active},
    {"fermer_salle_visio", A, {}, &cmd_visio::fermer_salle_visio},
    {"fiche", A, {requis<Texte>("numero")}, &cmd_cabinet::fiche},
    {"fiche_appelant", A, {option<Texte>("id"), option<Texte>("historique"),
                           option<Texte>("organisation")}, &cmd_poste::fiche_appelant},
    {"fiche_client", A, {requis<Texte>("clientId"), option<Texte>("numero")}, &cmd_cabinet::fiche_client},
    {"fil_affiche", S, {option<Texte>("fil")}, &cmd_messagerie::fil_affiche},
    {"fil_conversation", A, {requis<Texte>("id"), requis<Texte>("entree")}, &cmd_cabinet::fil_conversation},
    {"haut_parleur_mobile", A, {requis<bool>("actif")}, &autor::sans_objet},
    {"historique", S, {}, &hist::historique},
    {"identifier_occupant", A, {requis<Texte>("membre"), requis<Texte>("code")}, &cmd_poste::identifier_occupant},
    {"installer_maj", A, {requis<Texte>("url")}, &fenetres::installer_maj},
    {"inviter", S, {requis<Texte>("id"), requis<Texte>("cible")}, &appels::inviter},
    // The page's own error reports can be long; the log keeps their start.
    {"journaliser_erreur", S, {requis<Texte>("texte", TAILLE_VALEUR)}, &fenetres::journaliser_erreur},
    {"lien_appel_en_attente", S, {}, &fenetres::lien_appel_en_attente},
    {"lien_v2_en_attente", S, {}, &fenetres::lien_v2_en_attente},
    {"lignes_poste", A, {}, &cmd_poste::lignes_poste},
    {"lire_compte_sip", S, {}, &cmd_comptes::lire_compte_sip},
    {"lire_piece", A, {requis<Texte>("id"), requis<Texte>("piece")}, &cmd_messagerie::lire_piece},
    {"lire_qr_image", A, {requis<Texte>("contenu", TAILLE_FICHIER)}, &cmd_liaison::lire_qr_image},
    {"lire_vocal", A, {requis<Texte>("id")}, &cmd_messagerie::lire_vocal},
    {"manifeste_maj", A, {}, &fenetres::manifeste_maj},
    {"marquer_manques_vus", S, {}, &hist::marquer_manques_vus},
    {"marquer_messages_lus", A, {requis<Textes>("ids")}, &cmd_messagerie::marquer_messages_lus},
    {"messagerie", S, {}, &cmd_messagerie::messagerie},
    {"messagerie_premier_plan", S, {requis<bool>("visible")}, &cmd_messagerie::messagerie_premier_plan},
    {"mini_fenetre", S, {requis<bool>("active")}, &fenetres::mini_fenetre},
    {"modifier_message", A, {requis<Texte>("id"), requis<Texte>("texte")}, &cmd_messagerie::modifier_message},
    {"modifier_reglages", S, {requis<Valeur>("reglages")}, &cmd_reglages::modifier_reglages},
    {"muet", S, {requis<Texte>("id"), requis<bool>("actif")}, &appels::muet},
    {"ne_pas_deranger", S, {requis<bool>("actif"), option<std::uint32_t>("minutes")}, &cmd_reglages::ne_pas_deranger},
    {"noms_numeros", S, {requis<Textes>("numeros")}, &hist::noms_numeros},
    {"notifications_systeme", A, {}, &autor::nul},
    {"occupants", A, {}, &cmd_poste::occupants},
    {"oublier_compte_sip", S, {}, &cmd_comptes::oublier_compte_sip},
    {"oublier_compte_standard", A, {}, &cmd_comptes::oublier_compte_standard},
    {"oublier_fil_notifie", S, {}, &cmd_messagerie::oublier_fil_notifie},
    {"ouvrir_autorisation", A, {requis<Texte>("quoi")}, &autor::ouvrir_autorisation},
    {"ouvrir_echange_appelant", S, {requis<Texte>("id"), requis<Texte>("entree")},
     &cmd_cabinet::ouvrir_echange_appelant},
    {"ouvrir_externe", S, {requis<Texte>("url")}, &fenetres::ouvrir_externe},
    {"ouvrir_fiche_appelant", S, {requis<Texte>("id")}, &cmd_cabinet::ouvrir_fiche_appelant},
    {"ouvrir_maj", S, {requis<Texte>("url")}, &fenetres::ouvrir_maj},
    {"ouvrir_reglages_notifications", S, {}, &autor::sans_objet},
    {"ouvrir_salle_visio", S, {requis<Texte>("lien"), option<Texte>("appel"),
                               option<bool>("audioSeul"), option<bool>("natif"),
                               option<Texte>("accesUrl"), option<Texte>("accesJeton"),
                               option<Texte>("nom"), option<Textes>("actions")}, &cmd_visio::ouvrir_salle_visio},
    {"ouvrir_url", S, {requis<Texte>("url")}, &fenetres::ouvrir_url},
    {"parcage", A, {}, &cmd_poste::parcage},
    {"parquer", A, {requis<Texte>("id"), option<std::uint8_t>("place")}, &cmd_poste::parquer},
    {"pastille_appels", S, {requis<std::uint32_t>("nombre")}, &hist::pastille_appels},
    {"position_actuelle", A, {}, &tel::position_actuelle},
    {"position_arreter", S, {}, &tel::position_arreter},
    {"position_suivre", A, {requis<Texte>("duree")}, &tel::position_suivre},
    {"prendre_message", A, {requis<Texte>("id")}, &cmd_messagerie::prendre_message},
    {"push_compte", S, {requis<bool>("actif")}, &cmd_visio::push_compte},
    {"quitter_conference", S, {requis<Texte>("id")}, &appels::quitter_conference},
    {"raccrocher", S, {requis<Texte>("id")}, &appels::raccrocher},
    {"rafraichir_annuaire", A, {}, &cmd_cabinet::rafraichir_annuaire},
    {"rafraichir_peripheriques", S, {}, &appels::rafraichir_peripheriques},
    {"rappeler_patient", S, {requis<Texte>("id")}, &cmd_messagerie::rappeler_patient},
    {"reagir_message", A, {requis<Texte>("id"), requis<Texte>("emoji"), requis<bool>("ajouter")},
     &cmd_messagerie::reagir_message},
    {"rechercher_clients", A, {requis<Texte>("q")}, &cmd_cabinet::rechercher_clients},
    {"regler_presence", A, {requis<Texte>("etat")}, &cmd_poste::regler_presence},
    {"regler_statut", A, {requis<Texte>("statut"), option<Texte>("note"), option<Texte>("jusqua")},
     &cmd_poste::regler_statut},
    {"relire_messages", S, {}, &cmd_messagerie::relire_messages},
    {"relire_presence", A, {}, &cmd_poste::relire_presence},
    {"relire_visio", S, {}, &cmd_messagerie::relire_visio},
    {"renvoi", A, {option<Texte>("numero")}, &cmd_reglages::renvoi},
    {"renvoi_mobile", S, {requis<Texte>("mobile"), requis<bool>("actif")}, &cmd_reglages::renvoi_mobile},
    {"repondre_client", A, {option<Texte>("id"), option<Texte>("historique"),
                            option<Texte>("organisation"), option<Valeur>("corps", TAILLE_CORPS)},
     &cmd_poste::repondre_client},
    {"reprendre_place", S, {requis<std::uint8_t>("place"), option<Texte>("etablissement"),
                            option<Texte>("nom")}, &cmd_poste::reprendre_place},
    {"salle_visio_ouverte", S, {}, &cmd_visio::salle_visio_ouverte},
    {"sms_arreter", A, {}, &autor::nul},
    {"sms_ecouter", A, {}, &autor::nul},
    {"sms_patient", A, {requis<Texte>("id"), requis<Texte>("texte")}, &cmd_messagerie::sms_patient},
    {"supprimer_message", A, {requis<Texte>("id")}, &cmd_messagerie::supprimer_message},
    {"tester_identification", A, {requis<Texte>("numero")}, &cmd_cabinet::tester_identification},
    {"transferer_a_nox", S, {requis<Texte>("id")}, &appels::transferer_a_nox},
    {"transfert_assiste_annuler", S, {requis<Texte>("id")}, &appels::transfert_assiste_annuler},
    {"transfert_assiste_debut", S, {requis<Texte>("id"), requis<Texte>("cible"),
                                    option<Texte>("note")}, &appels::transfert_assiste_debut},
    {"transfert_assiste_finir", A, {requis<Texte>("id")}, &appels::transfert_assiste_finir},
    {"transfert_avant_reponse", S, {requis<Texte>("id"), requis<Texte>("cible")}, &appels::transfert_avant_reponse},
    {"transfert_aveugle", A, {requis<Texte>("id"), requis<Texte>("cible"), option<Texte>("note")},
     &appels::transfert_aveugle},
    {"v2_lire_piece", A, {requis<Texte>("url"), option<Texte>("espace")}, &securite::v2_lire_piece},
    {"v2_requete", A, {requis<Texte>("espace"), requis<Texte>("methode"), requis<Texte>("chemin"),
                       option<Paires>("requete"), option<Valeur>("corps", TAILLE_CORPS)}, &securite::v2_requete},
    {"v2_session", A, {option<Texte>("jeton"), option<Texte>("compteId")}, &securite::v2_session},
    {"v2_session_etat", S, {}, &securite::v2_session_etat},
    {"v2_telecharger_export", A, {requis<Texte>("chemin")}, &securite::v2_telecharger_export},
    {"version_appli", S, {}, &fenetres::version_appli},
    {"visio_appeler", A, {requis<Texte>("cible"), option<Texte>("organisation")}, &cmd_visio::visio_appeler},
    {"visio_canaux", A, {requis<Texte>("numero"), option<Texte>("organisation")}, &cmd_visio::visio_canaux},
    {"visio_client", A, {requis<Texte>("numero"), requis<Texte>("canal"),
                         option<Texte>("organisation")}, &cmd_visio::visio_client},
    {"visio_entrants", S, {}, &cmd_visio::visio_entrants},
    {"visio_etat", A, {requis<Texte>("id"), option<std::uint8_t>("attendre"),
                       option<Texte>("etat")}, &cmd_visio::visio_etat},
    {"visio_geste", A, {requis<Texte>("id"), requis<Texte>("geste")}, &cmd_visio::visio_geste},
};

constexpr bool trie_par_nom() {
    for (std::size_t i = 1; i < std::size(COMMANDES); ++i)
        if (!(COMMANDES[i - 1].nom < COMMANDES[i].nom)) return false;
    return true;
}
static_assert(trie_par_nom(), "la table des commandes doit rester triée par nom");

std::string texte_json(std::string_view texte) { return json::ecrire(Valeur(std::string(texte))); }

void rejeter(Reponse& reponse, std::string_view texte) { reponse.rejeter(texte_json(texte)); }

// The page's asynchronous calls each hold a thread while they run (a service's reply, a
// long-poll): a page calling without end must not start threads without end. A few dozen run
// together, far more than the page makes at once; the next ones wait their turn in order, and
// past a thousand waiting the call is refused. Only the page's calls go through this: the
// background loops never wait behind them.
constexpr std::size_t APPELS_PAGE_EN_COURS_MAX = 32;
constexpr std::size_t APPELS_PAGE_EN_ATTENTE_MAX = 1024;

commun::admission::Admission& admission_appels_page() {
    // Never destroyed: a call may still end after the program's statics are gone.
    static auto* admission = new commun::admission::Admission(APPELS_PAGE_EN_COURS_MAX, APPELS_PAGE_EN_ATTENTE_MAX);
    return *admission;
}

void repondre(Reponse& reponse, ResultatCommande resultat) {
    if (resultat)
        reponse.resoudre(json::ecrire(resultat.valeur()));
    else
        rejeter(reponse, resultat.erreur());
}

void executer(const Commande& commande, ContexteCommande& contexte, const AppelCommande& appel,
              Reponse& reponse) {
    if (auto refus = decoder_arguments(commande, appel)) return rejeter(reponse, *refus);
    if (commande.corps == nullptr) return rejeter(reponse, INDISPONIBLE);
    // Not a static: asynchronous commands may still run while the process exits.
    const Valeur vide = Valeur::object();
    const Arguments arguments(appel.arguments ? *appel.arguments : vide);
    try {
        repondre(reponse, commande.corps(contexte, arguments));
    } catch (const std::exception& e) {
        journaliseur::journal_avert(CIBLE, "commande {} interrompue : {}", commande.nom, e.what());
        rejeter(reponse, TACHE_INTERROMPUE);
    } catch (...) {
        journaliseur::journal_avert(CIBLE, "commande {} interrompue", commande.nom);
        rejeter(reponse, TACHE_INTERROMPUE);
    }
}

// ---- Desktop operations the window host offers the page (within the window's grants) ----------

using OperationBureau = ResultatCommande (*)(ContexteCommande&, const Valeur& arguments);

ResultatCommande resultat_nul(commun::Resultat<void> r) {
    if (!r) return commun::erreur(r.erreur());
    return Valeur(nullptr);
}

struct Operation {
    std::string_view nom;
    OperationBureau executer;
    // Runs as a task, like an asynchronous command: it waits for the network.
    bool asynchrone = false;
};

// Sorted by name. The window operations act on the calling window.
constexpr Operation OPERATIONS[] = {
    {"plugin:app|identifier",
     [](ContexteCommande& c, const Valeur&) -> ResultatCommande {
         return Valeur(std::string(c.application.contexte().identifiant));
     }},
    {"plugin:app|name",
     [](ContexteCommande& c, const Valeur&) -> ResultatCommande {
         return Valeur(std::string(c.application.contexte().nom_produit));
     }},
    {"plugin:app|version",
     [](ContexteCommande& c, const Valeur&) -> ResultatCommande {
         return Valeur(std::string(c.application.contexte().version));
     }},
    {"plugin:process|restart", &commandes::maj::relancer},
    {"plugin:updater|check", &commandes::maj::verifier, true},
    {"plugin:updater|download_and_install", &commandes::maj::telecharger_et_installer, true},
    {"plugin:window|close",
     [](ContexteCommande& c, const Valeur&) {
         return resultat_nul(c.application.bureau().fermer(c.fenetre));
     }},
    {"plugin:window|hide",
     [](ContexteCommande& c, const Valeur&) {
         return resultat_nul(c.application.bureau().cacher(c.fenetre));
     }},
    {"plugin:window|minimize",
     [](ContexteCommande& c, const Valeur&) {
         return resultat_nul(c.application.bureau().minimiser(c.fenetre));
     }},
    {"plugin:window|set_size",
     [](ContexteCommande& c, const Valeur& a) -> ResultatCommande {
         constexpr std::string_view nom = "plugin:window|set_size";
         std::uint32_t taille[2] = {0, 0};
         const char* cles[] = {"largeur", "hauteur"};
         for (int i = 0; i < 2; ++i) {
             auto it = a.is_object() ? a.find(cles[i]) : a.end();
             if (it == a.end())
                 return commun::erreur(texte_arguments_invalides(
                     cles[i], nom, fmt::format("command {} missing required key {}", nom, cles[i])));
             auto lu = json::lire_valeur<std::uint32_t>(*it);
             if (!lu) return commun::erreur(texte_arguments_invalides(cles[i], nom, lu.erreur().texte()));
             taille[i] = *lu;
         }
         return resultat_nul(c.application.bureau().redimensionner(
             c.fenetre, static_cast<int>(taille[0]), static_cast<int>(taille[1])));
     }},
    {"plugin:window|start_dragging",
     [](ContexteCommande& c, const Valeur&) {
         return resultat_nul(c.application.bureau().commencer_deplacement(c.fenetre));
     }},
};

const Operation* trouver_operation(std::string_view nom) {
    for (const auto& o : OPERATIONS)
        if (o.nom == nom) return &o;
    return nullptr;
}

// A name the page sent, as a refusal quotes it.
std::string nom_cite(std::string_view nom) { return commun::texte::extrait(nom, commun::texte::CITATION_MAX); }

std::string texte_introuvable(std::string_view nom) { return "Command " + nom_cite(nom) + " not found"; }

// Whether the value is larger than `plafond` bytes, counting a text by its bytes, a key too, and
// every other value (an empty text included) as one. Stops as soon as it is (a value waiting to be
// seen counts one already), and walks without recursion.
bool depasse(const Valeur& valeur, std::size_t plafond) {
    std::size_t taille = 0;
    std::vector<const Valeur*> a_voir{&valeur};
    while (!a_voir.empty()) {
        const Valeur* v = a_voir.back();
        a_voir.pop_back();
        const auto* texte = v->get_ptr<const std::string*>();
        taille += texte && !texte->empty() ? texte->size() : 1;
        if (v->is_object()) {
            for (const auto& [cle, membre] : v->get_ref<const Valeur::object_t&>()) {
                taille += cle.size();
                a_voir.push_back(&membre);
                if (taille + a_voir.size() > plafond) return true;
            }
        } else if (v->is_array()) {
            for (const auto& element : v->get_ref<const Valeur::array_t&>()) {
                a_voir.push_back(&element);
                if (taille + a_voir.size() > plafond) return true;
            }
        }
        if (taille > plafond) return true;
    }
    return false;
}

bool fenetre_du_programme(std::string_view fenetre) { return fenetre == "main" || fenetre == "mini"; }

}  // namespace

std::string texte_arguments_invalides(std::string_view cle, std::string_view commande,
                                      std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", cle, commande, detail);
}

std::string texte_argument_trop_volumineux(std::string_view cle, std::string_view commande,
                                           std::size_t taille_max) {
    return fmt::format("L'argument `{}` de la commande `{}` dépasse {} octets.", cle, commande, taille_max);
}

const Valeur* Arguments::trouver(std::string_view cle) const {
    if (!objet_.is_object()) return nullptr;
    auto it = objet_.find(std::string(cle));
    return it == objet_.end() ? nullptr : &*it;
}

std::span<const Commande> table_commandes() { return COMMANDES; }

const Commande* trouver_commande(std::string_view nom) {
    auto it = std::lower_bound(std::begin(COMMANDES), std::end(COMMANDES), nom,
                               [](const Commande& c, std::string_view n) { return c.nom < n; });
    if (it == std::end(COMMANDES) || it->nom != nom) return nullptr;
    return &*it;
}

std::optional<std::string> decoder_arguments(const Commande& commande, const AppelCommande& appel) {
    for (const auto& p : commande.parametres()) {
        if (!appel.arguments)
            return texte_arguments_invalides(
                p.cle, commande.nom,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                            "payload",
                            commande.nom, p.cle));
        const Valeur* valeur = nullptr;
        if (appel.arguments->is_object()) {
            auto it = appel.arguments->find(std::string(p.cle));
            if (it != appel.arguments->end()) valeur = &*it;
        }
        if (valeur == nullptr) {
            if (p.optionnel) continue;
            return texte_arguments_invalides(
                p.cle, commande.nom,
                fmt::format("command {} missing required key {}", commande.nom, p.cle));
        }
        if (depasse(*valeur, p.taille_max))
            return texte_argument_trop_volumineux(p.cle, commande.nom, p.taille_max);
        if (auto faute = p.verification(*valeur))
            return texte_arguments_invalides(p.cle, commande.nom, *faute);
    }
    return std::nullopt;
}

namespace {

// Runs `corps` as a task within the page's admission bound, or refuses the call with
// TROP_D_APPELS.
void lancer_appel_asynchrone(application::Application& application, Reponse& reponse, std::function<void()> corps) {
    const bool admis = admission_appels_page().admettre(
        [&application, corps = std::move(corps)](commun::admission::Admission::Fin fin) {
            auto tache = [corps, fin = std::move(fin)] {
                corps();
                fin();
            };
            // Among the core's tasks, so that the orderly stop waits for it before the application goes.
            if (application.coeur)
                application.coeur->taches.lancer(std::move(tache));
            else
                commun::taches::lancer_tache(std::move(tache));
        });
    if (!admis) rejeter(reponse, TROP_D_APPELS);
}

}  // namespace

bool aiguiller_commande(application::Application& application, AppelCommande appel,
                        std::shared_ptr<Reponse> reponse) {
    const Commande* commande = trouver_commande(appel.nom);
    if (commande == nullptr) return false;
    if (commande->mode == Mode::Synchrone) {
        ContexteCommande contexte{application, appel.fenetre};
        executer(*commande, contexte, appel, *reponse);
        return true;
    }
    lancer_appel_asynchrone(application, *reponse, [&application, commande, appel = std::move(appel), reponse] {
        ContexteCommande contexte{application, appel.fenetre};
        executer(*commande, contexte, appel, *reponse);
    });
    return true;
}

void traiter_appel_page(application::Application& application, plateforme::bureau::AppelPage appel,
                        std::shared_ptr<Reponse> reponse) {
    // The page's bridge posts {"commande": name, "args": {…}} or {"commande": name, "octets": …}.
    if (appel.message.size() > TAILLE_MESSAGE_MAX) return rejeter(*reponse, MESSAGE_TROP_VOLUMINEUX);
    auto message = json::analyser(appel.message);
    if (!message || !message->is_object() || !message->contains("commande") ||
        !(*message)["commande"].is_string())
        return rejeter(*reponse, "appel illisible de la page");
    AppelCommande commande{(*message)["commande"].get<std::string>(), std::nullopt, appel.fenetre};
    if (!message->contains("octets")) {
        auto args = message->find("args");
        commande.arguments = args != message->end() ? *args : Valeur::object();
    }

    // Only the program's own windows reach the program; the bridge exists in no other.
    if (!fenetre_du_programme(commande.fenetre))
        return rejeter(*reponse, autorisations::texte_refus(nom_cite(commande.nom)));

    if (commande.nom.starts_with("plugin:")) {
        const auto& table = autorisations::table_autorisations();
        if (!autorisations::verifier_autorisation(table, commande.nom, commande.fenetre, true))
            return rejeter(*reponse, autorisations::texte_refus(nom_cite(commande.nom)));
        const Operation* operation = trouver_operation(commande.nom);
        if (operation == nullptr) return rejeter(*reponse, texte_introuvable(commande.nom));
        auto executer_operation = [&application, operation, fenetre = commande.fenetre,
                                   arguments = commande.arguments ? *commande.arguments : Valeur::object(), reponse] {
            ContexteCommande contexte{application, fenetre};
            try {
                repondre(*reponse, operation->executer(contexte, arguments));
            } catch (const std::exception& e) {
                journaliseur::journal_avert(CIBLE, "opération {} interrompue : {}", operation->nom, e.what());
                rejeter(*reponse, "tâche interrompue");
            }
        };
        if (operation->asynchrone) return lancer_appel_asynchrone(application, *reponse, std::move(executer_operation));
        return executer_operation();
    }

    const std::string nom = commande.nom;
    if (!aiguiller_commande(application, std::move(commande), reponse))
        rejeter(*reponse, texte_introuvable(nom));
}

}  // namespace quorlin::cadre::aiguillage
