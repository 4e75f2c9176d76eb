#pragma once
// The vault: the program's secrets and small private records, one text per entry name, kept in
// the session's credential store. Every other module reaches it only through `Coffre`.

#include "commun/resultat.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::plateforme::secrets {
class MagasinSecrets;
}

namespace quorlin::coffre::coffre {

// Shared as a reference-counted handle; callable from any thread. Errors are finished texts.
class Coffre {
public:
    virtual ~Coffre() = default;
    // Absent when the store holds nothing under that name.
    virtual commun::Resultat<std::optional<std::string>> lire(std::string_view nom) = 0;
    // Creates or replaces the entry.
    virtual commun::Resultat<void> ecrire(std::string_view nom, std::string_view valeur) = 0;
    // A missing entry counts as erased.
    virtual commun::Resultat<void> effacer(std::string_view nom) = 0;
};

// The service name every entry is stored under.
inline constexpr std::string_view NOM_SERVICE = "Quorlin Ruziz";

// The entry names the program uses; each value's form belongs to the module that writes it.
namespace entrees {
inline constexpr std::string_view COMPTE_SIP = "compte-sip";
inline constexpr std::string_view COMPTE_STANDARD = "compte-standard";
inline constexpr std::string_view TURN_MOT_DE_PASSE = "turn-mot-de-passe";
inline constexpr std::string_view CLE_CHIFFREMENT_LOCALE = "cle-chiffrement-locale";
inline constexpr std::string_view OCCUPANT_POSTE = "occupant-poste";
inline constexpr std::string_view SESSION_MOBILE = "session-mobile";
inline constexpr std::string_view COMPTE_TITULAIRE = "compte-titulaire";
inline constexpr std::string_view SESSION_E2E = "session-e2e";
inline constexpr std::string_view CLE_E2E = "cle-e2e";
inline constexpr std::string_view CODE_APP = "code-app";
inline constexpr std::string_view CODE_APP_ESSAIS = "code-app-essais";
inline constexpr std::string_view VELMORAND_POSTE = "velmorand-poste";
inline constexpr std::string_view VELMORAND_IDENTIFICATION = "velmorand-identification";
inline constexpr std::string_view CLE_APPAREIL_V1 = "cle-appareil-v1";
}  // namespace entrees

// The vault over the credential store, with a cache in front: an entry is fetched from the store
// at most once per process while the program itself does not change it, and absences are cached
// too. One lock serialises every operation, the store call included. Cached values are wiped
// when replaced, erased or dropped.
class CoffreSysteme final : public Coffre {
public:
    // Over the session's Secret Service.
    CoffreSysteme();
    explicit CoffreSysteme(std::shared_ptr<plateforme::secrets::MagasinSecrets> magasin);
    ~CoffreSysteme() override;
    CoffreSysteme(const CoffreSysteme&) = delete;
    CoffreSysteme& operator=(const CoffreSysteme&) = delete;

    commun::Resultat<std::optional<std::string>> lire(std::string_view nom) override;
    commun::Resultat<void> ecrire(std::string_view nom, std::string_view valeur) override;
    commun::Resultat<void> effacer(std::string_view nom) override;

private:
    void oublier(std::string_view nom);
    void retenir(std::string_view nom, std::optional<std::string> valeur);

    std::mutex verrou_;
    std::map<std::string, std::optional<std::string>, std::less<>> cache_;
    std::shared_ptr<plateforme::secrets::MagasinSecrets> magasin_;
};

}  // namespace quorlin::coffre::coffre
