/*
 * Maps the names the page may call to their handlers, in two constant arrays built at compile
 * time: application commands, and desktop operations under "plugin:" names. A command row gives
 * the name, the mode, the arguments with their types and sizes, the handler and sometimes a
 * waiting limit. Both arrays are joined in one table, whose address is handed to the dispatcher at
 * start-up along with two call actions for the keyboard shortcuts. A new command needs a row in
 * name order, whose keys and types match what its handler reads back.
 */
#include "commandes/table.hpp"

#include "cadre/raccourcis.hpp"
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
#include "e2e/moderation.hpp"
#include "e2e/pieces.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace quorlin::commandes::table {
namespace {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::Commande;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::INDISPONIBLE;
using cadre::aiguillage::Mode;
using cadre::aiguillage::Operation;
using cadre::aiguillage::TableAiguillage;
using cadre::aiguillage::option;
using cadre::aiguillage::requis;
using cadre::aiguillage::ResultatCommande;
using cadre::aiguillage::TAILLE_MESSAGE_MAX;
using cadre::aiguillage::TAILLE_VALEUR;
using cadre::aiguillage::texte_arguments_invalides;
using cadre::aiguillage::Valeur;

namespace comptes = coffre::comptes;
namespace fenetres = commandes::fenetres;
namespace hist = commandes::historique;
namespace cmd_appels = commandes::appels;
namespace cmd_comptes = commandes::comptes;
namespace cmd_reglages = commandes::reglages;
namespace cmd_poste = commandes::poste;
namespace cmd_cabinet = commandes::cabinet;
namespace cmd_messagerie = commandes::messagerie;
namespace cmd_securite = commandes::securite;
namespace autor = commandes::autorisations_systeme;
namespace tel = commandes::telephone;
namespace cmd_visio = commandes::visio;
namespace cmd_perso = commandes::perso;
namespace cmd_contenus = commandes::perso_contenus;
namespace cmd_liaison = commandes::perso_liaison;
namespace json = commun::json;

using Texte = std::string;
using Textes = std::vector<std::string>;
using Octets = std::vector<std::uint8_t>;
using Paires = std::vector<std::vector<std::string>>;   // [[clé, valeur], …]

// Meant for short work such as reading the state. Rows whose work takes a while, like the QR and
// image ones, must not use it, since they have to stay off the main thread.
constexpr Mode S = Mode::Synchrone;
// The mode belongs to the row and not to the handler: autor::nul stands under A for
// "autorisations_telephone" and under S for "demander_notifications". A handler shared in this way
// has to work in both modes.
constexpr Mode A = Mode::Asynchrone;

// The arguments that carry a file or a request body of their own: each feature refuses what is
// over its own limit in its own words, so these sizes stay above those limits.
constexpr std::size_t TAILLE_FICHIER = TAILLE_MESSAGE_MAX;
// Comes to 2,097,152 and applies to the "audio" argument of "envoyer_vocal" alone. If the
// voice-message feature's own limit is raised, this one must stay above it, or the general size
// refusal comes before the feature's own wording.
constexpr std::size_t TAILLE_VOCAL = 2 * 1024 * 1024;
// Equal to the voice size today but kept apart, so that one can change without the other. It
// bounds the "corps" argument of "api_poste", "repondre_client" and "v2_requete"; the other
// arguments of those rows keep the default size.
constexpr std::size_t TAILLE_CORPS = 2 * 1024 * 1024;

// The page's first look at the state, then the same snapshot the "etat" event carries.
ResultatCommande etat(ContexteCommande& contexte, const Arguments&) {
    // A reference to the application's own pointer, so no extra owner of the core is created for
    // this short read.
    const auto& noyau = contexte.application.coeur;
    // Tested before the pointer is followed: without a core there is no state to describe, and the
    // page gets the dispatcher's shared "unavailable" text instead of an empty snapshot.
    if (!noyau) return commun::erreur(std::string(INDISPONIBLE));
    // The snapshot is built anew at each call and then converted to JSON, so a field added to the
    // snapshot type must also be known to that conversion to reach the page.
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
    {"appeler", S, {requis<Texte>("numero"), option<Texte>("ligne")}, &cmd_appels::appeler},
    {"attente", S, {requis<Texte>("id"), requis<bool>("active")}, &cmd_appels::attente},
    {"autorisations_telephone", A, {}, &autor::nul},
    {"autoriser_micro", A, {requis<bool>("demander")}, &autor::accordee},
    {"autoriser_visio", A, {requis<bool>("demander")}, &autor::accordee},
    {"basculer", S, {requis<Texte>("id")}, &cmd_appels::basculer},
    {"basculer_ligne_poste", A, {requis<Texte>("etablissement"), requis<bool>("active")},
     &cmd_poste::basculer_ligne_poste},
    {"biometrie_confirmer", A, {requis<Texte>("raison")}, &cmd_securite::biometrie_confirmer},
    {"biometrie_etat", A, {}, &cmd_securite::biometrie_etat},
    {"changer_occupant", A, {}, &cmd_poste::changer_occupant},
    {"cle_appareil_creer", A, {}, &cmd_securite::cle_appareil_creer},
    {"cle_appareil_effacer", A, {}, &cmd_securite::cle_appareil_effacer},
    {"cle_appareil_etat", A, {}, &cmd_securite::cle_appareil_etat},
    {"cle_appareil_signer", A, {requis<Texte>("defi"), option<Texte>("raison")},
     &cmd_securite::cle_appareil_signer},
    {"client_appelant", A, {option<Texte>("id"), option<Texte>("historique"),
                            option<Texte>("organisation")}, &cmd_poste::client_appelant},
    {"code_app_definir", A, {requis<Texte>("code"), option<Texte>("ancien")}, &cmd_securite::code_app_definir},
    {"code_app_effacer", A, {option<Texte>("ancien")}, &cmd_securite::code_app_effacer},
    {"code_app_etat", S, {}, &cmd_securite::code_app_etat},
    {"code_app_verifier", A, {requis<Texte>("code")}, &cmd_securite::code_app_verifier},
    {"conference", S, {requis<Texte>("id")}, &cmd_appels::conference},
    {"conference_ajouter", A, {requis<Texte>("id"), requis<Texte>("cible")}, &cmd_poste::conference_ajouter},
    {"conference_annuler", A, {}, &cmd_poste::conference_annuler},
    {"conserver_enregistrement", S, {requis<Texte>("id")}, &cmd_appels::conserver_enregistrement},
    {"contact", A, {requis<Texte>("numero")}, &cmd_cabinet::contact},
    {"contacts_demander", A, {}, &tel::contacts_demander},
    {"contacts_etat", A, {}, &tel::contacts_etat},
    {"contacts_telephone", A, {}, &tel::contacts_telephone},
    {"decrocher", S, {requis<Texte>("id")}, &cmd_appels::decrocher},
    {"demander_autorisation", A, {requis<Texte>("genre")}, &autor::accordee},
    {"demander_notifications", S, {}, &autor::nul},
    {"desappairer", S, {}, &cmd_cabinet::desappairer},
    // Drawing and reading QR pictures takes a while: never on the main thread.
    {"dessiner_qr", A, {requis<Texte>("texte")}, &cmd_liaison::dessiner_qr},
    {"deverrouiller_telephone", S, {}, &autor::nul},
    {"dtmf", S, {requis<Texte>("id"), requis<Texte>("touches")}, &cmd_appels::dtmf},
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
    {"e2e_synchroniser_long", A, {option<std::uint8_t>("attendre")}, &cmd_perso::e2e_synchroniser_long,
     &cmd_perso::ATTENTE_SYNCHRONISATION},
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
    {"inviter", S, {requis<Texte>("id"), requis<Texte>("cible")}, &cmd_appels::inviter},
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
    {"muet", S, {requis<Texte>("id"), requis<bool>("actif")}, &cmd_appels::muet},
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
    {"quitter_conference", S, {requis<Texte>("id")}, &cmd_appels::quitter_conference},
    {"raccrocher", S, {requis<Texte>("id")}, &cmd_appels::raccrocher},
    {"rafraichir_annuaire", A, {}, &cmd_cabinet::rafraichir_annuaire},
    {"rafraichir_peripheriques", S, {}, &cmd_appels::rafraichir_peripheriques},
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
    {"transferer_a_nox", S, {requis<Texte>("id")}, &cmd_appels::transferer_a_nox},
    {"transfert_assiste_annuler", S, {requis<Texte>("id")}, &cmd_appels::transfert_assiste_annuler},
    {"transfert_assiste_debut", S, {requis<Texte>("id"), requis<Texte>("cible"),
                                    option<Texte>("note")}, &cmd_appels::transfert_assiste_debut},
    {"transfert_assiste_finir", A, {requis<Texte>("id")}, &cmd_appels::transfert_assiste_finir},
    {"transfert_avant_reponse", S, {requis<Texte>("id"), requis<Texte>("cible")}, &cmd_appels::transfert_avant_reponse},
    {"transfert_aveugle", A, {requis<Texte>("id"), requis<Texte>("cible"), option<Texte>("note")},
     &cmd_appels::transfert_aveugle},
    {"v2_lire_piece", A, {requis<Texte>("url"), option<Texte>("espace")}, &cmd_securite::v2_lire_piece},
    {"v2_requete", A, {requis<Texte>("espace"), requis<Texte>("methode"), requis<Texte>("chemin"),
                       option<Paires>("requete"), option<Valeur>("corps", TAILLE_CORPS)}, &cmd_securite::v2_requete},
    {"v2_session", A, {option<Texte>("jeton"), option<Texte>("compteId")}, &cmd_securite::v2_session},
    {"v2_session_etat", S, {}, &cmd_securite::v2_session_etat},
    {"v2_telecharger_export", A, {requis<Texte>("chemin")}, &cmd_securite::v2_telecharger_export},
    {"version_appli", S, {}, &fenetres::version_appli},
    {"visio_appeler", A, {requis<Texte>("cible"), option<Texte>("organisation")}, &cmd_visio::visio_appeler},
    {"visio_canaux", A, {requis<Texte>("numero"), option<Texte>("organisation")}, &cmd_visio::visio_canaux},
    {"visio_client", A, {requis<Texte>("numero"), requis<Texte>("canal"),
                         option<Texte>("organisation")}, &cmd_visio::visio_client},
    {"visio_entrants", S, {}, &cmd_visio::visio_entrants},
    {"visio_etat", A, {requis<Texte>("id"), option<std::uint8_t>("attendre"),
                       option<Texte>("etat")}, &cmd_visio::visio_etat, &cmd_visio::ATTENTE_VISIO_ETAT},
    {"visio_geste", A, {requis<Texte>("id"), requis<Texte>("geste")}, &cmd_visio::visio_geste},
};

// Compares each name with the one before it, at compile time. The order is by bytes, which matters
// for the underscore: it sorts before lowercase letters, so "appel_compte_manque" comes before
// "appeler". A name that is the start of another comes first, as "renvoi" before "renvoi_mobile".
constexpr bool trie_par_nom() {
    // Starts at 1 because each step looks back at entry i - 1. The test is a strict "less than",
    // so two rows with the same name fail it just as two swapped rows do.
    for (std::size_t i = 1; i < std::size(COMMANDES); ++i)
        if (!(COMMANDES[i - 1].nom < COMMANDES[i].nom)) return false;
    // Neighbours are enough: if each name is below the next, the whole table is in order and no
    // name appears twice.
    return true;
}
// A misplaced or repeated row stops the build instead of showing up when the page calls a command.
// This covers COMMANDES; the order of OPERATIONS below is kept by hand when a row is added.
static_assert(trie_par_nom(), "la table des commandes doit rester triée par nom");

// ---- Desktop operations the window host offers the page (within the window's grants) ----------

ResultatCommande resultat_nul(commun::Resultat<void> r) {
    // The window's own refusal goes to the page unchanged, with no operation name added in front
    // of it.
    if (!r) return commun::erreur(r.erreur());
    // Success carries no data, so the page receives a JSON null. The window operations below share
    // this helper and so all answer in the same form.
    return Valeur(nullptr);
}

// Sorted by name. The window operations act on the calling window.
constexpr Operation OPERATIONS[] = {
    {"plugin:app|identifier",
     [](ContexteCommande& c, const Valeur&) -> ResultatCommande {
         // The text is copied into a string, so the JSON value owns it and doesn't depend on the
         // context. The return type is written out because the lambda would otherwise return a
         // plain Valeur and no longer convert to the handler's function pointer type.
         return Valeur(std::string(c.application.contexte().identifiant));
     }},
    {"plugin:app|name",
     [](ContexteCommande& c, const Valeur&) -> ResultatCommande {
         // The product name is a separate field from the identifier above, so changing one doesn't
         // change what the other operation answers. The page's argument is ignored, whatever it
         // holds.
         return Valeur(std::string(c.application.contexte().nom_produit));
     }},
    {"plugin:app|version",
     [](ContexteCommande& c, const Valeur&) -> ResultatCommande {
         // Answers from the application's context, with no file read and no request to the update
         // module, so it can't fail the way the updater operations can.
         return Valeur(std::string(c.application.contexte().version));
     }},
    {"plugin:process|restart", &maj::relancer},
    {"plugin:updater|check", &maj::verifier, true},
    {"plugin:updater|download_and_install", &maj::telecharger_et_installer, true},
    {"plugin:window|close",
     [](ContexteCommande& c, const Valeur&) {
         // The window comes from the call's context and not from the page's argument, so a page
         // can close its own window but can't name another. No return type is needed here, since
         // resultat_nul already gives a ResultatCommande.
         return resultat_nul(c.application.bureau().fermer(c.fenetre));
     }},
    {"plugin:window|hide",
     [](ContexteCommande& c, const Valeur&) {
         // A request distinct from closing: the desktop layer is asked to hide the window and
         // keeps the choice of how. A failure is reported through the same helper, so the page can
         // tell that the window wasn't hidden.
         return resultat_nul(c.application.bureau().cacher(c.fenetre));
     }},
    {"plugin:window|minimize",
     [](ContexteCommande& c, const Valeur&) {
         // Like its neighbours, this lambda captures nothing; that is what lets it be stored as a
         // plain function pointer in a constant array. Whatever it needs must come from the
         // context or the argument.
         return resultat_nul(c.application.bureau().minimiser(c.fenetre));
     }},
    {"plugin:window|set_size",
     [](ContexteCommande& c, const Valeur& a) -> ResultatCommande {
         // Written once so that both refusals below name the same operation. It must stay equal to
         // this row's key, since nothing checks that the two agree.
         constexpr std::string_view nom = "plugin:window|set_size";
         // Index 0 is the width and index 1 the height. The zeros never reach the window: each
         // failed read returns first, so both entries have been overwritten by the time of the
         // resize.
         std::uint32_t taille[2] = {0, 0};
         // These are the keys the page must send, in the same order as the entries of taille.
         // Swapping them here alone would exchange width and height without any error.
         const char* cles[] = {"largeur", "hauteur"};
         // Both values are read before the window is touched, so a bad height can't leave a window
         // with only its width changed. The width is read first; when both keys are missing, the
         // refusal names "largeur" alone.
         for (int i = 0; i < 2; ++i) {
             // An argument that isn't an object, such as null or a number, is given the end
             // iterator, and so gets the same refusal as an object without the key.
             auto it = a.is_object() ? a.find(cles[i]) : a.end();
             // With {"largeur": 800} the first pass succeeds and the second stops here with
             // "command plugin:window|set_size missing required key hauteur". The row declares no
             // argument list as the commands do, so the handler makes this check itself.
             if (it == a.end())
                 return commun::erreur(texte_arguments_invalides(
                     cles[i], nom, fmt::format("command {} missing required key {}", nom, cles[i])));
             // A key that is present with the wrong kind of value is not a missing key: it gets
             // past the test above and is judged here, by the JSON reader for 32-bit unsigned
             // integers.
             auto lu = json::lire_valeur<std::uint32_t>(*it);
             // The reader's explanation is kept and placed in the general invalid-argument text
             // with the key and the operation, so the page can tell which of the two sizes was
             // refused and why.
             if (!lu) return commun::erreur(texte_arguments_invalides(cles[i], nom, lu.erreur().texte()));
             // Reached only after the read succeeded; following a failed result would have no
             // value to give.
             taille[i] = *lu;
         }
         // The values are converted because the desktop call is given ints. With {"largeur": 420,
         // "hauteur": 680} it receives 420 then 680, and its own refusal, if there is one, goes
         // back through resultat_nul.
         return resultat_nul(c.application.bureau().redimensionner(
             c.fenetre, static_cast<int>(taille[0]), static_cast<int>(taille[1])));
     }},
    {"plugin:window|start_dragging",
     [](ContexteCommande& c, const Valeur&) {
         // The page gives no position or distance: it asks for the move to begin, and the desktop
         // layer takes over for the calling window.
         return resultat_nul(c.application.bureau().commencer_deplacement(c.fenetre));
     }},
};

// Has to come after both arrays, whose full sizes it needs. All three live as long as the program,
// so the table can refer to the rows without any question of who frees them. Being constant, it
// needs no initialisation at start-up and no lock for readers.
constexpr TableAiguillage TABLE{COMMANDES, OPERATIONS};

}  // namespace

// Returns the very object that brancher_commandes registers, not a copy, so a caller that inspects
// it sees the rows the dispatcher was given. The reference stays valid for the whole run.
const cadre::aiguillage::TableAiguillage& table_aiguillage() { return TABLE; }

// To be called before the first page command or call shortcut is handled, since this is where both
// receive their functions. Calling it again passes the same addresses.
void brancher_commandes() {
    // The dispatcher is given an address, which is why the table must be a lasting object and not
    // a local of this function.
    cadre::aiguillage::definir_table(&TABLE);
    // The two functions are matched by position: hanging up first, muting second. They are
    // separate entry points from the "raccrocher" and "muet" rows, whose handlers take a command
    // context and page arguments that a key press doesn't have.
    cadre::raccourcis::definir_actions_appel({&cmd_appels::raccrocher_appel, &cmd_appels::appliquer_muet});
}

}  // namespace quorlin::commandes::table
