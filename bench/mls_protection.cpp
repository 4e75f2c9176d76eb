// The per-message costs of MLS: HPKE sealing and opening of a group secret (what a Welcome or an
// update path costs per recipient), and PrivateMessage protection and unprotection of
// application messages of a few sizes (what every chat message costs its sender and each
// receiver). Each is printed beside its bare cost in the same run: the same Ed25519 signature and
// AES-128-GCM sealing of the same bytes, called straight from OpenSSL (the framing, the key
// schedule and the sender data are what the ratio measures).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "ratios.hpp"

#include "mls/arbre_secrets.hpp"
#include "mls/hpke.hpp"
#include "mls/primitives.hpp"
#include "mls/protection.hpp"
// The same two-member group as the protection tests.
#include "../tests/mls/groupe_deux.hpp"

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

// The group the protection tests use: leaf 1 sends, leaf 0 receives.
struct Groupe : essais::GroupeDeux {
    PrivateMessage envoyer(std::size_t taille) {
        return chiffrer(contenu(application(Octets(taille, 0x61))));
    }
};

void BM_ProtegerPrive(benchmark::State& state) {
    Groupe groupe;
    auto taille = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(groupe.envoyer(taille));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * taille));
}
BENCHMARK(BM_ProtegerPrive)->Arg(100)->Arg(1024)->Arg(16 * 1024);

void BM_DeprotegerPrive(benchmark::State& state) {
    Groupe groupe;
    auto taille = static_cast<std::size_t>(state.range(0));
    // Messages are made in batches outside the measure; each opens once, in sending order.
    std::vector<PrivateMessage> lot;
    std::size_t suivant = 0;
    for (auto _ : state) {
        if (suivant == lot.size()) {
            state.PauseTiming();
            lot.clear();
            for (int i = 0; i < 256; ++i) lot.push_back(groupe.envoyer(taille));
            suivant = 0;
            state.ResumeTiming();
        }
        auto lu = protection::deproteger_prive(lot[suivant++], groupe.recepteur, groupe.cle_de);
        if (!lu) state.SkipWithError("message refusé");
        benchmark::DoNotOptimize(lu);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * taille));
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

}  // namespace

QR_BENCH_MAIN({{"BM_ProtegerPrive/100", "BM_SignerSceller/100"},
               {"BM_ProtegerPrive/1024", "BM_SignerSceller/1024"},
               {"BM_ProtegerPrive/16384", "BM_SignerSceller/16384"},
               {"BM_DeprotegerPrive/100", "BM_OuvrirVerifier/100"},
               {"BM_DeprotegerPrive/1024", "BM_OuvrirVerifier/1024"},
               {"BM_DeprotegerPrive/16384", "BM_OuvrirVerifier/16384"}})
