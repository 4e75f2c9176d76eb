#include "mls/vecteurs.hpp"

#include <gtest/gtest.h>

#include "outils.hpp"

namespace quorlin::mls {
namespace {

using nlohmann::json;

// The first case of a file for cipher suite 1 (or the first case when cases have no suite).
json cas_suite_1(std::string_view fichier) {
    for (const json& cas : essais::vecteurs(fichier))
        if (!cas.contains("cipher_suite") || cas["cipher_suite"] == 1) return cas;
    return json();
}

std::string changer_un_chiffre(std::string hex) {
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
}

// Each check compares what it computes with the file: one changed value must fail the case,
// or a passing file would prove nothing.
TEST(Vecteurs, UneValeurChangeeFaitEchouerLeCas) {
    struct Cas {
        std::string_view fichier;
        json::json_pointer valeur;
        bool ajouter_un_octet = false;  // where the value is opaque data that any byte fits
    };
    const Cas cas[] = {
        {"tree-math.json", json::json_pointer("/root")},
        {"crypto-basics.json", json::json_pointer("/sign_with_label/signature")},
        {"crypto-basics.json", json::json_pointer("/encrypt_with_label/plaintext")},
        {"secret-tree.json", json::json_pointer("/leaves/0/1/application_nonce")},
        {"key-schedule.json", json::json_pointer("/epochs/2/membership_key")},
        {"key-schedule.json", json::json_pointer("/epochs/1/exporter/secret")},
        {"transcript-hashes.json", json::json_pointer("/interim_transcript_hash_after")},
        {"psk_secret.json", json::json_pointer("/psk_secret")},
        {"message-protection.json", json::json_pointer("/application")},
        {"message-protection.json", json::json_pointer("/commit_pub")},
        {"messages.json", json::json_pointer("/ratchet_tree"), true},
        {"messages.json", json::json_pointer("/mls_key_package"), true},
        {"welcome.json", json::json_pointer("/signer_pub")},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.fichier) + c.valeur.to_string());
        json intact = cas_suite_1(c.fichier);
        vecteurs::Bilan bilan = vecteurs::verifier(json::array({intact}));
        EXPECT_EQ(bilan.reussis, 1) << (bilan.notes.empty() ? "" : bilan.notes[0]);

        json change = intact;
        json& valeur = change.at(c.valeur);
        if (valeur.is_number())
            valeur = valeur.get<std::uint64_t>() + 1;
        else if (c.ajouter_un_octet)
            valeur = valeur.get<std::string>() + "00";
        else
            valeur = changer_un_chiffre(valeur.get<std::string>());
        bilan = vecteurs::verifier(json::array({change}));
        EXPECT_EQ(bilan.echoues, 1);
        EXPECT_EQ(bilan.reussis, 0);
    }
}

TEST(Vecteurs, AutresSuitesEtFichiersNonPrisEnChargeIgnores) {
    // The repository keeps only suite-1 cases: the same cases under another suite are skipped.
    for (std::string_view fichier : {"crypto-basics.json", "treekem.json"}) {
        SCOPED_TRACE(fichier);
        json cas = essais::vecteurs(fichier);
        const auto n = static_cast<int>(cas.size());
        json autres = cas;
        for (json& c : autres) c["cipher_suite"] = 2;
        for (json& c : cas) autres.push_back(c);
        vecteurs::Bilan bilan = vecteurs::verifier(autres);
        EXPECT_EQ(bilan.reussis, n);
        EXPECT_EQ(bilan.echoues, 0);
        EXPECT_EQ(bilan.ignores, n);
    }

    vecteurs::Bilan bilan;

    bilan = vecteurs::verifier(json::parse(R"([{"autre": 1}, 3])"));
    EXPECT_EQ(bilan.echoues, 2);
    bilan = vecteurs::verifier(json::parse(R"({"n_leaves": 1})"));
    EXPECT_EQ(bilan.echoues, 1);
}

}  // namespace
}  // namespace quorlin::mls
