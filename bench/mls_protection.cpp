// The per-message costs of MLS: HPKE sealing and opening of a group secret (what a Welcome or an
// update path costs per recipient), and the protection and opening of application messages of a
// few sizes by a two-member group, through the group's own calls (`Groupe::proteger` and
// `Groupe::traiter`, with their stored state, as every chat message costs its sender and each
// receiver). Each is printed beside its bare cost in the same run: the same Ed25519 signature and
// AES-128-GCM sealing of the same bytes, called straight from OpenSSL (the framing, the key
// schedule, the sender data and the state kept are what the ratio measures).
// The message's wire form sets a higher floor than that pair, also measured straight from
// OpenSSL: the signature covers the framed content with the group context under its label
// (the text and about 135 bytes for this group), the content sealed is the text with its
// signature, the sender's key and nonce of a generation and its next secret are three HMACs, the
// sender data is sealed apart under a key and a nonce of two more HMACs, and the reuse guard is
// four random bytes. Protection and opening are bounded at 1.2 times that floor (the median of
// rounds): the program fails beyond.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "par_lots.hpp"
#include "ratios.hpp"

#include "mls/groupe.hpp"
#include "mls/hpke.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/primitives.hpp"
#include "mls/stockage.hpp"

namespace {

using namespace quorlin::mls;
using namespace quorlin::mls::structures;

void BM_HpkeSceller(benchmark::State& state) {
    primitives::Paire destinataire = primitives::generer_dh();
    Secret secret = primitives::secret_aleatoire(primitives::NH);
    for (auto _ : state) {
        auto scelle = hpke::sceller(destinataire.publique, {}, {}, secret);
        benchmark::DoNotOptimize(scelle);
    }
}
BENCHMARK(BM_HpkeSceller);

void BM_HpkeOuvrir(benchmark::State& state) {
    primitives::Paire destinataire = primitives::generer_dh();
    Secret secret = primitives::secret_aleatoire(primitives::NH);
    hpke::Scelle scelle = hpke::sceller(destinataire.publique, {}, {}, secret).valeur();
    for (auto _ : state) {
        auto ouvert = hpke::ouvrir(scelle.enc, destinataire.privee, {}, {}, scelle.chiffre);
        if (!ouvert) state.SkipWithError("ouverture refusée");
        benchmark::DoNotOptimize(ouvert);
    }
}
BENCHMARK(BM_HpkeOuvrir);

// A set-up step that fails stops the program: its figures would be wrong.
template <class T>
T exiger(Resultat<T> r) {
    if (!r) throw std::runtime_error(r.erreur());
    return std::move(r).valeur();
}

// Two members of one group, each with its stored state: the creator sends, the other receives.
struct DeuxMembres {
    static constexpr std::uint64_t MAINTENANT = 1'800'000'000;
    stockage::Stockage stockage_envoi, stockage_reception;
    std::optional<groupe::Groupe> envoi, reception;

    DeuxMembres() {
        const auto identite = [](std::string_view nom) {
            return exiger(paquet_cles::identite(octets::vue(nom), primitives::secret_aleatoire(32)));
        };
        envoi = exiger(groupe::Groupe::creer(stockage_envoi, octets::vue("banc"), identite("envoi")));
        const structures::KeyPackage paquet =
            exiger(paquet_cles::creer(stockage_reception, identite("reception"), MAINTENANT));
        auto ajout = exiger(envoi->ajouter({&paquet, 1}, MAINTENANT));
        if (!envoi->fusionner_commit_en_attente()) throw std::runtime_error("fusion");
        reception = exiger(groupe::Groupe::rejoindre(stockage_reception, *ajout.welcome));
    }
};

void BM_ProtegerPrive(benchmark::State& state) {
    DeuxMembres groupe;
    const Octets texte(static_cast<std::size_t>(state.range(0)), 0x61);
    for (auto _ : state) {
        auto message = groupe.envoi->proteger(texte);
        if (!message) state.SkipWithError("protection refusée");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texte.size()));
}
BENCHMARK(BM_ProtegerPrive)->Arg(100)->Arg(1024)->Arg(16 * 1024);

void BM_DeprotegerPrive(benchmark::State& state) {
    DeuxMembres groupe;
    const Octets texte(static_cast<std::size_t>(state.range(0)), 0x61);
    // Messages are made in batches outside the measure; each opens once, in sending order.
    quorlin::bench::mesurer_par_lots(state, 256, [&] { return exiger(groupe.envoi->proteger(texte)); },
                                     [&](const Octets& message) {
                                         auto lu = groupe.reception->traiter(message);
                                         benchmark::DoNotOptimize(lu);
                                         return lu.ok();
                                     });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texte.size()));
}
BENCHMARK(BM_DeprotegerPrive)->Arg(100)->Arg(1024)->Arg(16 * 1024);

// The bare cost of a message: sign the bytes with Ed25519 and seal them with AES-128-GCM, and the
// reverse, through OpenSSL alone.
struct Nu {
    using Cle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Chiffreur = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
    Cle cle{nullptr, EVP_PKEY_free};
    unsigned char cle_aes[16]{};
    unsigned char nonce[12]{};

    Nu() {
        EVP_PKEY* k = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1 ||
            RAND_bytes(cle_aes, sizeof cle_aes) != 1 || RAND_bytes(nonce, sizeof nonce) != 1)
            throw std::runtime_error("OpenSSL");
        cle.reset(k);
    }
    std::vector<unsigned char> signer(const std::vector<unsigned char>& texte) const {
        std::vector<unsigned char> sig(64);
        std::size_t n = sig.size();
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, cle.get()) != 1 ||
            EVP_DigestSign(md.get(), sig.data(), &n, texte.data(), texte.size()) != 1)
            throw std::runtime_error("signature");
        return sig;
    }
    bool verifier(const std::vector<unsigned char>& texte, const std::vector<unsigned char>& sig) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        return EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, cle.get()) == 1 &&
               EVP_DigestVerify(md.get(), sig.data(), sig.size(), texte.data(), texte.size()) == 1;
    }
    // Seals (or opens, with `ouvrir`) `entree` into `sortie`; the tag sits at the end.
    bool aes(bool ouvrir, const std::vector<unsigned char>& entree, std::vector<unsigned char>& sortie) const {
        Chiffreur c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        const std::size_t n = ouvrir ? entree.size() - 16 : entree.size();
        sortie.resize(ouvrir ? n : n + 16);
        int lu = 0;
        if (EVP_CipherInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, cle_aes, nonce, ouvrir ? 0 : 1) != 1)
            return false;
        if (ouvrir && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                          const_cast<unsigned char*>(entree.data() + n)) != 1)
            return false;
        if (EVP_CipherUpdate(c.get(), sortie.data(), &lu, entree.data(), static_cast<int>(n)) != 1 ||
            EVP_CipherFinal_ex(c.get(), sortie.data() + lu, &lu) != 1)
            return false;
        return ouvrir || EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, sortie.data() + n) == 1;
    }
};

void BM_SignerSceller(benchmark::State& state) {
    const Nu nu;
    const std::vector<unsigned char> texte(static_cast<std::size_t>(state.range(0)), 0x61);
    std::vector<unsigned char> scelle;
    for (auto _ : state) {
        auto sig = nu.signer(texte);
        if (!nu.aes(false, texte, scelle)) state.SkipWithError("scellement refusé");
        benchmark::DoNotOptimize(sig);
        benchmark::DoNotOptimize(scelle);
    }
}
BENCHMARK(BM_SignerSceller)->Arg(100)->Arg(1024)->Arg(16 * 1024);

void BM_OuvrirVerifier(benchmark::State& state) {
    const Nu nu;
    const std::vector<unsigned char> texte(static_cast<std::size_t>(state.range(0)), 0x61);
    const auto sig = nu.signer(texte);
    std::vector<unsigned char> scelle, ouvert;
    if (!nu.aes(false, texte, scelle)) throw std::runtime_error("scellement");
    for (auto _ : state) {
        if (!nu.aes(true, scelle, ouvert) || !nu.verifier(ouvert, sig)) state.SkipWithError("refusé");
        benchmark::DoNotOptimize(ouvert);
    }
}
BENCHMARK(BM_OuvrirVerifier)->Arg(100)->Arg(1024)->Arg(16 * 1024);

// One HMAC-SHA256 under a 32-byte key, as the key schedule's expansions of one block are.
class Hmac {
public:
    Hmac() {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        char sha256[] = "SHA256";
        OSSL_PARAM parametres[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
                                   OSSL_PARAM_construct_end()};
        modele_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        if (!modele_ || EVP_MAC_CTX_set_params(modele_, parametres) != 1) throw std::runtime_error("HMAC");
        if (RAND_bytes(cle_, sizeof cle_) != 1) throw std::runtime_error("OpenSSL");
    }
    ~Hmac() {
        EVP_MAC_CTX_free(modele_);
        EVP_MAC_free(mac_);
    }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    void calculer(const unsigned char* donnees, std::size_t n, unsigned char* sortie) const {
        std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> c(EVP_MAC_CTX_dup(modele_), EVP_MAC_CTX_free);
        std::size_t taille = 0;
        if (!c || EVP_MAC_init(c.get(), cle_, sizeof cle_, nullptr) != 1 || EVP_MAC_update(c.get(), donnees, n) != 1 ||
            EVP_MAC_final(c.get(), sortie, &taille, 32) != 1)
            throw std::runtime_error("HMAC");
    }

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* modele_ = nullptr;
    unsigned char cle_[32]{};
};

// The floor of the wire form, in sizes for this benchmark's group ("banc", no extension).
constexpr std::size_t CADRE_SIGNE = 135;     // label, framing and group context around the text
constexpr std::size_t CADRE_CONTENU = 67;    // the text's length and the signature with its length
constexpr std::size_t DONNEES_EXPEDITEUR = 12;
constexpr std::size_t ETIQUETTE_HMAC = 40;   // an expansion's label and context

// The bytes of one message of `n` bytes of text, as the floor handles them.
struct PlancherFormat {
    const Nu nu;
    const Hmac hmac;
    const std::vector<unsigned char> signe, contenu, expediteur, etiquette;
    unsigned char derive[32]{};

    explicit PlancherFormat(std::size_t n)
        : signe(n + CADRE_SIGNE, 0x61), contenu(n + CADRE_CONTENU, 0x61), expediteur(DONNEES_EXPEDITEUR, 0x62),
          etiquette(ETIQUETTE_HMAC, 0x63) {}
    void deriver(int fois) {
        for (int i = 0; i < fois; ++i) hmac.calculer(etiquette.data(), etiquette.size(), derive);
    }
};

void BM_PlancherFormatEnvoi(benchmark::State& state) {
    PlancherFormat p(static_cast<std::size_t>(state.range(0)));
    std::vector<unsigned char> scelle, scelle_expediteur;
    unsigned char garde[4];
    for (auto _ : state) {
        auto sig = p.nu.signer(p.signe);
        p.deriver(3);
        if (RAND_bytes(garde, sizeof garde) != 1 || !p.nu.aes(false, p.contenu, scelle)) state.SkipWithError("scellement refusé");
        p.deriver(2);
        if (!p.nu.aes(false, p.expediteur, scelle_expediteur)) state.SkipWithError("scellement refusé");
        benchmark::DoNotOptimize(sig);
        benchmark::DoNotOptimize(scelle);
        benchmark::DoNotOptimize(p.derive);
    }
}
BENCHMARK(BM_PlancherFormatEnvoi)->Arg(100)->Arg(1024)->Arg(16 * 1024);

void BM_PlancherFormatOuverture(benchmark::State& state) {
    PlancherFormat p(static_cast<std::size_t>(state.range(0)));
    const auto sig = p.nu.signer(p.signe);
    std::vector<unsigned char> scelle, scelle_expediteur, ouvert;
    if (!p.nu.aes(false, p.contenu, scelle) || !p.nu.aes(false, p.expediteur, scelle_expediteur))
        throw std::runtime_error("scellement");
    for (auto _ : state) {
        p.deriver(2);
        bool ok = p.nu.aes(true, scelle_expediteur, ouvert);
        p.deriver(3);
        ok = ok && p.nu.aes(true, scelle, ouvert) && p.nu.verifier(p.signe, sig);
        if (!ok) state.SkipWithError("refusé");
        benchmark::DoNotOptimize(ouvert);
        benchmark::DoNotOptimize(p.derive);
    }
}
BENCHMARK(BM_PlancherFormatOuverture)->Arg(100)->Arg(1024)->Arg(16 * 1024);

}  // namespace

int main(int argc, char** argv) {
    std::vector<quorlin::bench::Ratio> ratios;
    std::vector<quorlin::bench::Borne> bornes;
    // Against the bare pair, printed; against the wire form's floor, in CPU time: bounded.
    for (const std::string taille : {"100", "1024", "16384"}) {
        ratios.push_back({"BM_ProtegerPrive/" + taille, "BM_SignerSceller/" + taille});
        ratios.push_back({"BM_DeprotegerPrive/" + taille, "BM_OuvrirVerifier/" + taille});
        bornes.push_back({{"BM_ProtegerPrive/" + taille, "BM_PlancherFormatEnvoi/" + taille}, 1.2});
        bornes.push_back({{"BM_DeprotegerPrive/" + taille, "BM_PlancherFormatOuverture/" + taille}, 1.2});
    }
    return quorlin::bench::executer(argc, argv, ratios, bornes);
}
