#include "coeur/chiffrement.hpp"

#include "coeur/banc_moteur.hpp"
#include "coeur/inscription.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "faux/erreur_standard.hpp"
#include "moteur/configuration.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::chiffrement {
namespace {

using standard::modeles::chiffre::BlocChiffrement;
using essai::BancMoteur;

// A DER-looking certificate (a SEQUENCE of 24 bytes) and its PEM text and fingerprint.
struct Certificat {
    std::vector<std::uint8_t> der;
    std::string pem, empreinte;
    Certificat() {
        der = {0x30, 0x16};
        for (std::uint8_t i = 0; i < 22; ++i) der.push_back(i);
        pem = moteur::configuration::convertir_certificat_pem(der);
        empreinte = commun::base64::encoder_hex(commun::crypto::sha256(der));
    }
};

// An engine that is only there to be seen.
struct MoteurInerte final : moteur::pilote::PiloteMoteur {
    moteur::commandes::ReponseMoteur envoyer_commande(moteur::commandes::CommandeMoteur) override {
        return commun::taches::une_fois<moteur::connexion::ResultatMoteur>().second;
    }
    void arreter_moteur() override {}
    void arreter_moteur_et_attendre(std::chrono::milliseconds) override {}
};

BlocChiffrement bloc_epingle(const Certificat& c) {
    return {1, "tls", "pbx.exemple.re:5061", "sip:p-201@pbx.exemple.re:5061;transport=tls", "epinglage", c.pem,
            c.empreinte, "srtp-mand", true};
}

TEST(Chiffrement, Empreinte) {
    const std::string hexa(64, 'a');
    struct Cas {
        std::string entree;
        std::optional<std::string> attendu;
    };
    std::string avec_deux_points;
    for (std::size_t i = 0; i < 64; i += 2) avec_deux_points += i ? ":AA" : "AA";
    const Cas cas[] = {
        {hexa, hexa}, {"  " + avec_deux_points + "\n", hexa}, {hexa.substr(1), std::nullopt},
        {hexa + "a", std::nullopt}, {std::string(63, 'a') + "g", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.entree);
        EXPECT_EQ(standard::modeles::chiffre::normaliser_empreinte(c.entree), c.attendu);
    }
}

TEST(Chiffrement, VerificationDuCertificat) {
    const Certificat c;
    auto bloc = bloc_epingle(c);
    auto der = standard::modeles::chiffre::verifier_certificat(bloc);
    ASSERT_TRUE(der);
    EXPECT_EQ(*der, c.der);

    const std::string corps = c.pem.substr(28, c.pem.size() - 28 - 26);
    const std::vector<std::uint8_t> court = {0x30, 1, 2, 3};
    struct Cas {
        std::string nom, certificat, empreinte, erreur;
    };
    const Cas cas[] = {
        {"sans en-tête", corps, c.empreinte, "certificat illisible"},
        {"suite après la fin", c.pem + "x", c.empreinte, "certificat illisible"},
        {"tirets dedans", "-----BEGIN CERTIFICATE-----\n-----\n-----END CERTIFICATE-----\n", c.empreinte,
         "certificat illisible"},
        {"pas du base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----", c.empreinte,
         "certificat illisible"},
        {"trop court", moteur::configuration::convertir_certificat_pem(court), c.empreinte, "certificat illisible"},
        {"empreinte illisible", c.pem, "zz", "empreinte illisible"},
        {"autre empreinte", c.pem, std::string(64, '0'), "empreinte différente du certificat"},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.nom);
        bloc.certificat = k.certificat;
        bloc.empreinte = k.empreinte;
        auto r = standard::modeles::chiffre::verifier_certificat(bloc);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.erreur(), k.erreur);
    }
}

TEST(Chiffrement, BlocsRefuses) {
    const Certificat c;
    const std::string serveur = "pbx.exemple.re:5061", utilisateur = "p-201";
    struct Cas {
        std::string nom;
        std::function<void(BlocChiffrement&)> changer;
        std::optional<std::string> refus;
    };
    const Cas cas[] = {
        {"épinglé", [](auto&) {}, std::nullopt},
        {"autorité sans certificat", [](auto& b) { b.verification = "autorite", b.certificat = "  ", b.empreinte = ""; },
         std::nullopt},
        {"version", [](auto& b) { b.version = 2; }, "version inconnue"},
        {"transport", [](auto& b) { b.transport = "TLS"; }, "transport autre que tls"},
        {"voix", [](auto& b) { b.mediaenc = "srtp"; }, "chiffrement de la voix inconnu"},
        {"serveur", [](auto& b) { b.serveur = "autre.re"; }, "serveur différent de celui du poste"},
        {"adresse", [](auto& b) { b.uri = "sip:p-202@pbx.exemple.re:5061;transport=tls"; },
         "adresse du compte inattendue"},
        {"adresse en capitales", [](auto& b) { b.uri = " SIP:P-201@PBX.exemple.re:5061;TRANSPORT=TLS "; }, std::nullopt},
        {"vérification", [](auto& b) { b.verification = "confiance"; }, "vérification inconnue"},
        {"autorité, mauvais certificat", [](auto& b) { b.verification = "autorite", b.empreinte = std::string(64, '0'); },
         "empreinte différente du certificat"},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.nom);
        auto bloc = bloc_epingle(c);
        k.changer(bloc);
        EXPECT_EQ(standard::modeles::chiffre::refus_bloc_chiffrement(bloc, serveur, utilisateur), k.refus);
    }
    EXPECT_EQ(standard::modeles::chiffre::refus_bloc_chiffrement(bloc_epingle(c), "  ", utilisateur), "serveur différent de celui du poste");
}

TEST(Chiffrement, AdresseStun) {
    struct Cas {
        std::string adresse;
        bool valide;
    };
    const Cas cas[] = {
        {"stun:stun.exemple.re:3478", true}, {"stuns:[::1]:5349", true}, {"stun:", false},
        {"turn:stun.exemple.re", false},     {"stun:a b", false},         {"stun:" + std::string(195, 'a'), true},
        {"stun:" + std::string(196, 'a'), false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.adresse);
        EXPECT_EQ(standard::modeles::chiffre::adresse_stun_valide(c.adresse), c.valide);
    }
}

TEST(Chiffrement, LigneDuStandard) {
    const coffre::comptes::CompteStandard compte{"pbx.exemple.re:5061", "p-201", "pw"};
    const auto tcp = inscription::ligne_compte_standard(compte, 0, "stun:stun.exemple.re");
    EXPECT_NE(tcp.find("transport=tcp>"), std::string::npos) << tcp;
    EXPECT_NE(tcp.find("regint=30;"), std::string::npos) << tcp;
    EXPECT_NE(tcp.find("audio_codecs=PCMU,PCMA;"), std::string::npos) << tcp;
    EXPECT_NE(tcp.find(";mwi=no"), std::string::npos) << tcp;
    EXPECT_TRUE(tcp.ends_with(";medianat=stun;stunserver=stun:stun.exemple.re")) << tcp;

    const auto tls = inscription::ligne_compte_standard(compte, 2, "stun:stun.exemple.re");
    EXPECT_TRUE(tls.ends_with(";medianat=stun;stunserver=stun:stun.exemple.re;mediaenc=srtp-mand")) << tls;
    EXPECT_TRUE(inscription::ligne_compte_standard(compte, 2, "pas une adresse").ends_with("transport=tls>;auth_pass=pw;regint=30;answermode=manual;audio_codecs=PCMU,PCMA;ptime=20;mwi=no;dtmfmode=rtpevent;mediaenc=srtp-mand"));
}

TEST(Chiffrement, PeripheriquePresent) {
    const std::vector<coeur::PeripheriqueAudio> liste = {{"hw:0", "Carte", true}, {"hw:1", "Casque", false}};
    struct Cas {
        std::optional<std::string> choix;
        bool vide;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {" hw:1 ", false, "hw:1"}, {"hw:9", false, std::nullopt}, {"hw:9", true, "hw:9"},
        {"   ", true, std::nullopt}, {std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.choix.value_or("(aucun)"));
        EXPECT_EQ(inscription::peripherique_present(c.choix, c.vide ? std::vector<coeur::PeripheriqueAudio>{} : liste),
                  c.attendu);
    }
}

TEST(Chiffrement, Adoption) {
    commun::journaliseur::installer_journaliseur();
    const Certificat c;
    BancMoteur banc(false, true, "");
    const auto fichier = banc.dossier / std::string(FICHIER_BLOCS);
    const std::string serveur = "pbx.exemple.re:5061";
    auto adopter = [&](const BlocChiffrement& b) {
        faux::ErreurStandardCapturee capture;
        adopter_bloc_chiffrement(banc.coeur, b, serveur, "p-201", true);
        return capture.contenu();
    };

    auto bloc = bloc_epingle(c);
    EXPECT_EQ(adopter(bloc), "[quorlin] INFO standard : chiffrement des appels adopté (nouvelle confiance)\n");
    EXPECT_EQ(moteur::essai::lire_texte(fichier), standard::modeles::chiffre::ecrire_blocs_chiffrement(std::vector{bloc}));

    // The same block again: nothing written, logged or restarted.
    std::filesystem::remove(fichier);
    EXPECT_EQ(adopter(bloc), "");
    EXPECT_FALSE(std::filesystem::exists(fichier));

    // The same certificate, its fingerprint written otherwise: kept and rewritten, trust unchanged.
    auto autrement = bloc;
    autrement.empreinte.clear();
    for (std::size_t i = 0; i < c.empreinte.size(); i += 2)
        autrement.empreinte += (i ? ":" : "") + std::string(1, static_cast<char>(std::toupper(c.empreinte[i]))) +
                               static_cast<char>(std::toupper(c.empreinte[i + 1]));
    EXPECT_EQ(adopter(autrement), "");
    EXPECT_EQ(moteur::essai::lire_texte(fichier), standard::modeles::chiffre::ecrire_blocs_chiffrement(std::vector{autrement}));
    EXPECT_EQ(banc.lire([](auto& e) { return e.blocs_chiffrement.size(); }), 1u);

    // A refused block leaves everything as it was.
    auto refuse = bloc;
    refuse.version = 3;
    EXPECT_EQ(adopter(refuse), "[quorlin] WARN standard : bloc de chiffrement ignoré (version inconnue)\n");
    EXPECT_EQ(banc.lire([](auto& e) { return e.blocs_chiffrement; }), std::vector{autrement});

    // A file that cannot be written: said in the call-encryption log, the block adopted in memory.
    std::filesystem::remove(fichier);
    std::filesystem::create_directory(fichier);
    auto sans_disque = autrement;
    sans_disque.obligatoire = !autrement.obligatoire;
    const auto journal = adopter(sans_disque);
    EXPECT_TRUE(journal.starts_with("[quorlin] WARN standard : bloc de chiffrement non écrit sur le disque (")) << journal;
    EXPECT_TRUE(journal.ends_with(")\n")) << journal;
    EXPECT_EQ(banc.lire([](auto& e) { return e.blocs_chiffrement; }), std::vector{sans_disque});
    std::filesystem::remove(fichier);

    // A new trust for the account's own server while a call is open and an engine runs: the
    // restart waits for the calls.
    ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*banc.coffre, {serveur, "p-201", "pw"}));
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.appels.emplace_back();
        banc.coeur->etat.moteur = std::make_shared<MoteurInerte>();
    }
    auto autorite = bloc;
    autorite.verification = "autorite";
    autorite.certificat.clear();
    autorite.empreinte.clear();
    adopter(autorite);
    EXPECT_TRUE(banc.lire([](auto& e) { return e.redemarrage_en_attente; }));
}

}  // namespace
}  // namespace quorlin::coeur::chiffrement
