#include "mls/calendrier.hpp"

#include <stdexcept>

#include "mls/etiquettes.hpp"
#include "mls/hpke.hpp"
#include "mls/primitives.hpp"

namespace quorlin::mls::calendrier {

namespace {

using primitives::NH;

Secret intermediaire(Vue joiner_secret, Vue psk_secret) {
    return primitives::extraire(joiner_secret, psk_secret);
}

}  // namespace

SecretsEpoque deriver_epoque(Vue init_secret_precedent, Vue commit_secret, Vue psk_secret,
                             const structures::GroupContext& contexte) {
    Octets contexte_encode = codec::encoder(contexte);
    Secret prk = primitives::extraire(init_secret_precedent, commit_secret);
    Secret joiner = etiquettes::etendre(prk, "joiner", contexte_encode, NH);
    return deriver_depuis_joiner(joiner, psk_secret, contexte);
}

SecretsEpoque deriver_depuis_joiner(Vue joiner_secret, Vue psk_secret,
                                    const structures::GroupContext& contexte) {
    using etiquettes::deriver_secret;
    SecretsEpoque s;
    s.joiner_secret = Secret(joiner_secret);
    Secret membre = intermediaire(joiner_secret, psk_secret);
    s.welcome_secret = deriver_secret(membre, "welcome");
    s.epoch_secret = etiquettes::etendre(membre, "epoch", codec::encoder(contexte), NH);
    s.sender_data_secret = deriver_secret(s.epoch_secret, "sender data");
    s.encryption_secret = deriver_secret(s.epoch_secret, "encryption");
    s.exporter_secret = deriver_secret(s.epoch_secret, "exporter");
    s.external_secret = deriver_secret(s.epoch_secret, "external");
    s.confirmation_key = deriver_secret(s.epoch_secret, "confirm");
    s.membership_key = deriver_secret(s.epoch_secret, "membership");
    s.resumption_psk = deriver_secret(s.epoch_secret, "resumption");
    s.epoch_authenticator = deriver_secret(s.epoch_secret, "authentication");
    s.init_secret = deriver_secret(s.epoch_secret, "init");
    return s;
}

Secret welcome_secret(Vue joiner_secret, Vue psk_secret) {
    return etiquettes::deriver_secret(intermediaire(joiner_secret, psk_secret), "welcome");
}

Secret exporter(Vue exporter_secret, std::string_view etiquette, Vue contexte,
                std::size_t longueur) {
    Secret derive = etiquettes::deriver_secret(exporter_secret, etiquette);
    return etiquettes::etendre(derive, "exported", primitives::hacher(contexte), longueur);
}

Octets publique_externe(Vue external_secret) {
    return hpke::deriver_paire(external_secret).publique;
}

Secret psk_secret(std::span<const Psk> psks) {
    if (psks.size() > 0xffff) throw std::length_error("trop de clés pré-partagées");
    Secret cumul = Secret::zeros(NH);
    auto total = static_cast<std::uint16_t>(psks.size());
    for (std::uint16_t i = 0; i < total; ++i) {
        Secret extrait = primitives::extraire({}, psks[i].valeur);
        structures::PSKLabel etiquette{psks[i].id, i, total};
        Secret entree = etiquettes::etendre(extrait, "derived psk", codec::encoder(etiquette), NH);
        cumul = primitives::extraire(entree, cumul);
    }
    return cumul;
}

}  // namespace quorlin::mls::calendrier
