/*
 * Carries out operations on one labelled P-256 key held by a PKCS#11 token, each within its own
 * login. A public function builds a Session from the SourceJeton; the Session builds Modules,
 * walks their slots and keeps the first token whose label matches and which accepts the PIN. The
 * constructors report failure through their state, so callers test ouverte() before searching or
 * calling the token. Objects are found again by label, with or without a class, and no handle
 * outlives its operation. Teardown runs in reverse: logout, session close, then release of the
 * modules.
 */
#include "natif/jeton_pkcs11.hpp"

#include "commun/bibliotheque.hpp"

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <array>
#include <cstring>
#include <vector>

namespace quorlin::natif::jeton_pkcs11 {
namespace {

// prime256v1, as CKA_EC_PARAMS carries it.
constexpr std::array<unsigned char, 10> PARAMETRES_P256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// p11-kit, loaded with the first token operation (commun/bibliotheque.hpp).
struct FonctionsP11Kit {
    // decltype takes only the type from the header and does not use the function itself, so this
    // table creates no link-time dependency on p11-kit.
    decltype(&::p11_kit_module_load) charger;
    decltype(&::p11_kit_module_initialize) initialiser;
    decltype(&::p11_kit_module_finalize) finaliser;
    decltype(&::p11_kit_module_release) liberer;
    decltype(&::p11_kit_modules_load_and_initialize) charger_enregistres;
    decltype(&::p11_kit_modules_finalize_and_release) liberer_enregistres;
};

const FonctionsP11Kit* p11_kit() {
    return commun::bibliotheque::charger<FonctionsP11Kit>(
        "libp11-kit.so.0", [](commun::bibliotheque::Bibliotheque& b, FonctionsP11Kit& f) {
            b.lier(f.charger, "p11_kit_module_load");
            b.lier(f.initialiser, "p11_kit_module_initialize");
            b.lier(f.finaliser, "p11_kit_module_finalize");
            b.lier(f.liberer, "p11_kit_module_release");
            b.lier(f.charger_enregistres, "p11_kit_modules_load_and_initialize");
            b.lier(f.liberer_enregistres, "p11_kit_modules_finalize_and_release");
        });
}

// The modules of one operation, finalised and released at its end. Without p11-kit there is none.
class Modules {
public:
    // A given path loads that module alone; without one, the registered modules are taken. A
    // failed load leaves liste_ empty, which a Session ends up treating like a token that was not
    // found.
    explicit Modules(const std::optional<std::string>& chemin) : p11_(p11_kit()) {
        if (p11_ == nullptr) return;
        if (chemin) {
            unique_ = p11_->charger(chemin->c_str(), 0);
            // A module that refused to initialise is released but not finalised; clearing unique_
            // keeps the destructor from touching it again.
            if (unique_ != nullptr && p11_->initialiser(unique_) != CKR_OK) {
                p11_->liberer(unique_);
                unique_ = nullptr;
            }
            if (unique_ != nullptr) liste_.push_back(unique_);
        } else {
            enregistres_ = p11_->charger_enregistres(0);
            // The array ends with a null pointer. It is kept beside liste_ because the release
            // call takes the array itself.
            for (auto** m = enregistres_; m != nullptr && *m != nullptr; ++m) liste_.push_back(*m);
        }
    }
    ~Modules() {
        if (unique_ != nullptr) {
            p11_->finaliser(unique_);
            p11_->liberer(unique_);
        }
        if (enregistres_ != nullptr) p11_->liberer_enregistres(enregistres_);
    }
    // A copy would finalise and release the same modules twice.
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;
    const std::vector<CK_FUNCTION_LIST*>& liste() const { return liste_; }

private:
    const FonctionsP11Kit* p11_;
    CK_FUNCTION_LIST* unique_ = nullptr;
    CK_FUNCTION_LIST** enregistres_ = nullptr;
    std::vector<CK_FUNCTION_LIST*> liste_;
};

// A token label fills 32 bytes, padded with blanks and without a terminator: "Bureau" arrives as 6
// letters and 26 blanks and comes back as 6 characters. The view points into the caller's
// structure and must not outlive it.
std::string_view etiquette_de(const unsigned char (&champ)[32]) {
    std::string_view texte(reinterpret_cast<const char*>(champ), 32);
    while (!texte.empty() && (texte.back() == ' ' || texte.back() == '\0')) texte.remove_suffix(1);
    return texte;
}

// A logged-in session on the token, closed at the end of the operation.
class Session {
public:
    // A module, slot or login that fails is skipped rather than reported, so a wrong PIN and a
    // missing token both end with f_ null.
    Session(const SourceJeton& source) : modules_(source.module) {
        for (auto* f : modules_.liste()) {
            unsigned long nombre = 0;
            // CK_TRUE restricts the list to slots holding a token. This call only asks for the
            // count; the next one fills the buffer and rewrites nombre, which then bounds the
            // loop.
            if (f->C_GetSlotList(CK_TRUE, nullptr, &nombre) != CKR_OK || nombre == 0) continue;
            std::vector<CK_SLOT_ID> fentes(nombre);
            if (f->C_GetSlotList(CK_TRUE, fentes.data(), &nombre) != CKR_OK) continue;
            for (unsigned long i = 0; i < nombre; ++i) {
                CK_TOKEN_INFO info{};
                if (f->C_GetTokenInfo(fentes[i], &info) != CKR_OK) continue;
                if (etiquette_de(info.label) != source.etiquette) continue;
                CK_SESSION_HANDLE s = 0;
                if (f->C_OpenSession(fentes[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
                    continue;
                // C_Login takes a mutable pointer, hence the copy. It is passed to effacer before
                // the result is looked at, so that success and refusal both go through it.
                std::string pin = source.pin;
                const CK_RV rv = f->C_Login(s, CKU_USER, reinterpret_cast<unsigned char*>(pin.data()), pin.size());
                commun::crypto::effacer(pin);
                // Login state is shared by the application's sessions on a token, so a user who is
                // already logged in counts as a success.
                if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
                    // The destructor knows a session only once f_ is set, so a refused one has to
                    // be closed here.
                    f->C_CloseSession(s);
                    continue;
                }
                f_ = f;
                session_ = s;
                return;
            }
        }
    }
    // This body runs before the member modules_ is destroyed, so the function list is still usable
    // for the logout and the close.
    ~Session() {
        if (f_ != nullptr) {
            f_->C_Logout(session_);
            f_->C_CloseSession(session_);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ouverte() const { return f_ != nullptr; }
    CK_FUNCTION_LIST* f() const { return f_; }
    CK_SESSION_HANDLE s() const { return session_; }

    // Call it only when ouverte() is true, since f_ is used untested. Without a class the template
    // holds the label alone and matches both halves of a pair. The attributes point at texte and
    // c, which must stay alive during C_FindObjectsInit.
    std::vector<CK_OBJECT_HANDLE> trouver(const std::string& etiquette, std::optional<CK_OBJECT_CLASS> classe) const {
        std::string texte = etiquette;
        CK_OBJECT_CLASS c = classe.value_or(0);
        std::vector<CK_ATTRIBUTE> modele = {{CKA_LABEL, texte.data(), texte.size()}};
        if (classe) modele.push_back({CKA_CLASS, &c, sizeof c});
        std::vector<CK_OBJECT_HANDLE> trouves;
        if (f_->C_FindObjectsInit(session_, modele.data(), modele.size()) != CKR_OK) return trouves;
        // Handles come in batches of up to 16: 20 matches arrive as 16, then 4, then 0, which ends
        // the loop.
        for (;;) {
            std::array<CK_OBJECT_HANDLE, 16> lot{};
            unsigned long n = 0;
            if (f_->C_FindObjects(session_, lot.data(), lot.size(), &n) != CKR_OK || n == 0) break;
            trouves.insert(trouves.end(), lot.begin(), lot.begin() + static_cast<long>(n));
        }
        // A session holds one search at a time; left open, this one would make the next
        // C_FindObjectsInit fail.
        f_->C_FindObjectsFinal(session_);
        return trouves;
    }

private:
    Modules modules_;
    CK_FUNCTION_LIST* f_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
};

// The point inside CKA_EC_POINT: a DER OCTET STRING (04 41 04 X Y), or the bare point some
// tokens give.
std::optional<Octets> point_de(const Octets& brut) {
    // 67 is the 2-byte DER header plus the 65-byte point (0x41 is 65), so skipping two bytes
    // leaves 04 X Y. A 33-byte compressed point fits neither form and gives none.
    if (brut.size() == 67 && brut[0] == 0x04 && brut[1] == 65 && brut[2] == 0x04) return Octets(brut.begin() + 2, brut.end());
    if (brut.size() == 65 && brut[0] == 0x04) return brut;
    return std::nullopt;
}

// None means that no public key bears the label; a key that is there but cannot be read, or has
// another shape, is an error. The first match is used.
commun::Resultat<std::optional<Octets>> point_de_session(const Session& session, const std::string& etiquette) {
    const auto publiques = session.trouver(etiquette, CKO_PUBLIC_KEY);
    if (publiques.empty()) return std::optional<Octets>{};
    // With a null pValue the token reports only the length, which sizes the buffer for the second
    // call.
    CK_ATTRIBUTE attribut{CKA_EC_POINT, nullptr, 0};
    if (session.f()->C_GetAttributeValue(session.s(), publiques.front(), &attribut, 1) != CKR_OK)
        return commun::erreur("clé publique illisible sur le jeton");
    Octets brut(attribut.ulValueLen);
    attribut.pValue = brut.data();
    if (session.f()->C_GetAttributeValue(session.s(), publiques.front(), &attribut, 1) != CKR_OK)
        return commun::erreur("clé publique illisible sur le jeton");
    auto point = point_de(brut);
    if (!point) return commun::erreur("clé publique P-256 inattendue");
    return std::optional<Octets>(std::move(*point));
}

}  // namespace

bool jeton_present(const SourceJeton& source) { return Session(source).ouverte(); }

commun::Resultat<Octets> generer_cle(const SourceJeton& source) {
    Session session(source);
    if (!session.ouverte()) return commun::erreur("jeton absent");
    // Lookups go by label and take the first match, so old objects are removed before the new pair
    // exists; afterwards the label could not tell them apart.
    for (auto objet : session.trouver(source.etiquette_cle, std::nullopt))
        session.f()->C_DestroyObject(session.s(), objet);

    std::string etiquette = source.etiquette_cle;
    auto parametres = PARAMETRES_P256;
    unsigned char vrai = CK_TRUE, faux = CK_FALSE;
    // The curve is chosen here, in the public template only. CKA_TOKEN, set in both templates,
    // makes the halves persist after the session closes.
    CK_ATTRIBUTE publique[] = {
        {CKA_EC_PARAMS, parametres.data(), parametres.size()},
        {CKA_TOKEN, &vrai, sizeof vrai},
        {CKA_VERIFY, &vrai, sizeof vrai},
        {CKA_LABEL, etiquette.data(), etiquette.size()},
    };
    // Both halves get the same label, so one search without a class finds the whole pair.
    CK_ATTRIBUTE privee[] = {
        {CKA_TOKEN, &vrai, sizeof vrai},     {CKA_PRIVATE, &vrai, sizeof vrai},
        {CKA_SENSITIVE, &vrai, sizeof vrai}, {CKA_EXTRACTABLE, &faux, sizeof faux},
        {CKA_SIGN, &vrai, sizeof vrai},      {CKA_LABEL, etiquette.data(), etiquette.size()},
    };
    CK_MECHANISM mecanisme{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE h_publique = 0, h_privee = 0;
    if (session.f()->C_GenerateKeyPair(session.s(), &mecanisme, publique, std::size(publique), privee,
                                       std::size(privee), &h_publique, &h_privee) != CKR_OK)
        return commun::erreur("génération refusée par le jeton");
    // Finding no public key is normal for a plain read but an error here, just after the pair was
    // generated.
    auto point = point_de_session(session, source.etiquette_cle);
    if (!point) return commun::erreur(std::move(point).erreur());
    if (!*point) return commun::erreur("clé publique illisible sur le jeton");
    return std::move(**point);
}

commun::Resultat<std::optional<Octets>> lire_point_public(const SourceJeton& source) {
    Session session(source);
    if (!session.ouverte()) return std::optional<Octets>{};
    // The private half decides whether there is a key: a public object left on its own counts as
    // none.
    if (session.trouver(source.etiquette_cle, CKO_PRIVATE_KEY).empty()) return std::optional<Octets>{};
    return point_de_session(session, source.etiquette_cle);
}

commun::Resultat<Octets> signer_condensat(const SourceJeton& source, VueOctets condensat) {
    Session session(source);
    if (!session.ouverte()) return commun::erreur("jeton absent");
    const auto privees = session.trouver(source.etiquette_cle, CKO_PRIVATE_KEY);
    if (privees.empty()) return commun::erreur("clé absente du jeton");
    // CKM_ECDSA signs the bytes it is given without hashing them, so the caller passes the digest.
    // The result is r then s, 32 bytes each, hence the 64 checked below.
    CK_MECHANISM mecanisme{CKM_ECDSA, nullptr, 0};
    if (session.f()->C_SignInit(session.s(), &mecanisme, privees.front()) != CKR_OK)
        return commun::erreur("signature refusée par le jeton");
    Octets donnees(condensat.begin(), condensat.end());
    Octets signature(64);
    unsigned long taille = signature.size();
    if (session.f()->C_Sign(session.s(), donnees.data(), donnees.size(), signature.data(), &taille) != CKR_OK ||
        taille != 64)
        return commun::erreur("signature refusée par le jeton");
    return signature;
}

// An absent token gives false, as does one without the label. The first refusal stops the loop,
// and objects destroyed before it stay destroyed.
commun::Resultat<bool> detruire_cle(const SourceJeton& source) {
    Session session(source);
    if (!session.ouverte()) return false;
    const auto objets = session.trouver(source.etiquette_cle, std::nullopt);
    for (auto objet : objets)
        if (session.f()->C_DestroyObject(session.s(), objet) != CKR_OK) return commun::erreur("effacement refusé");
    return !objets.empty();
}

}  // namespace quorlin::natif::jeton_pkcs11
