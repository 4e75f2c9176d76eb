#pragma once
// The fake switchboard, started as a program of its own for one test and stopped with it:
//
//   faux::Standard standard;
//   standard.commander({{"commande", "compte"}, {"utilisateur", "201"}, {"motDePasse", "secret"}});
//   client configured with standard.fichier_ac(); requests to standard.origine() + "/postes/…"
//   standard.requetes()   // every request it received, headers in lower case
//
// The commands are those listed at the top of faux/standard_faux/standard_faux.cpp.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace quorlin::faux {

class Standard {
public:
    using Json = nlohmann::ordered_json;

    Standard();
    // Another fake program speaking the same control protocol (the account service).
    explicit Standard(const std::string& programme);
    ~Standard();
    Standard(const Standard&) = delete;
    Standard& operator=(const Standard&) = delete;

    // "https://127.0.0.1:port".
    std::string origine() const;
    std::string adresse_appairage() const { return origine() + "/postes/appairage"; }
    const std::string& fichier_ac() const { return ac_; }

    // One control command and its answer; throws when the fake reports an error.
    Json commander(const Json& commande);

    // Shorthands.
    void ajouter_compte(const std::string& utilisateur, const std::string& mot_de_passe, Json lignes = Json::array());
    void incident(Json incident);
    Json requetes();

private:
    pid_t pid_ = -1;
    FILE* entree_ = nullptr;
    FILE* sortie_ = nullptr;
    int port_ = 0;
    std::string ac_;
};

}  // namespace quorlin::faux
