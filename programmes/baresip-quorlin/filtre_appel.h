/* What our audio filters (the conference mix, the per-call recording) share: baresip 1.0.0 sets
 * up each side of a call's audio through its own handler, and both sides of one filter build the
 * same state. A filter declares its state `type`, with the two sides' bases as the members
 * `base.envoi` and `base.reception`, and one `preparer(type**, void** ctx, prm, audio, bool envoi)`;
 * this gives it the two handlers baresip calls. A side set up already is left as it is. */
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>

#include "baresip_1_0_0.h"

#define FILTRE_APPEL_PREPARATIONS(type)                                                                       \
    static int preparer_envoi(struct aufilt_enc_st** stp, void** ctx, const struct aufilt* af,                 \
                              struct aufilt_prm* prm, const struct audio* audio) {                             \
        (void)af;                                                                                               \
        if (stp == NULL) return EINVAL;                                                                         \
        if (*stp != NULL) return 0;                                                                             \
        type* etat = NULL;                                                                                      \
        const int erreur = preparer(&etat, ctx, prm, audio, true);                                              \
        if (erreur == 0) *stp = &etat->base.envoi;                                                              \
        return erreur;                                                                                          \
    }                                                                                                           \
    static int preparer_reception(struct aufilt_dec_st** stp, void** ctx, const struct aufilt* af,             \
                                  struct aufilt_prm* prm, const struct audio* audio) {                         \
        (void)af;                                                                                               \
        if (stp == NULL) return EINVAL;                                                                         \
        if (*stp != NULL) return 0;                                                                             \
        type* etat = NULL;                                                                                      \
        const int erreur = preparer(&etat, ctx, prm, audio, false);                                             \
        if (erreur == 0) *stp = &etat->base.reception;                                                          \
        return erreur;                                                                                          \
    }
