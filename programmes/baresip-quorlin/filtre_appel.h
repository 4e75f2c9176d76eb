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

/* The handler of one side: `st` its state's base type, `membre` that base in `type`. */
#define FILTRE_APPEL_PREPARATION(type, nom, st, membre, envoi)                                                \
    static int nom(struct st** stp, void** ctx, const struct aufilt* af, struct aufilt_prm* prm,               \
                   const struct audio* audio) {                                                                \
        (void)af;                                                                                               \
        if (stp == NULL) return EINVAL;                                                                         \
        if (*stp != NULL) return 0;                                                                             \
        type* etat = NULL;                                                                                      \
        const int erreur = preparer(&etat, ctx, prm, audio, envoi);                                             \
        if (erreur == 0) *stp = &etat->base.membre;                                                             \
        return erreur;                                                                                          \
    }

#define FILTRE_APPEL_PREPARATIONS(type)                                                                       \
    FILTRE_APPEL_PREPARATION(type, preparer_envoi, aufilt_enc_st, envoi, true)                                  \
    FILTRE_APPEL_PREPARATION(type, preparer_reception, aufilt_dec_st, reception, false)
