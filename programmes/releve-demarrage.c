/* The recorder of the functions a program runs, linked only into the build that
 * scripts/ordre-demarrage.sh makes (compiled with -finstrument-functions). Each function's
 * address is kept once, in the order of its first call; a thread writes the new ones every fifth
 * of a second to $QR_RELEVE_DEMARRAGE/<program>.<pid>, as offsets from the start of the
 * executable, so a program ended by a signal loses nothing. The hook runs in every thread and
 * before any constructor: it neither allocates nor locks, and lives in zero-filled storage. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define QR_SANS __attribute__((no_instrument_function))

enum { QR_CASES = 1 << 20, QR_ORDRE = 1 << 18 };

static uintptr_t qr_vus[QR_CASES];     /* open addressing: 0 is an empty slot */
static uintptr_t qr_ordre[QR_ORDRE];   /* first calls; 0 while a slot is being filled */
static unsigned qr_nombre;             /* slots of qr_ordre taken */

extern char __executable_start[];

QR_SANS void __cyg_profile_func_enter(void *fonction, void *appelant) {
    (void)appelant;
    uintptr_t a = (uintptr_t)fonction;
    size_t i = (size_t)((a >> 4) * 0x9E3779B97F4A7C15ull >> 44) & (QR_CASES - 1);
    for (size_t essais = 0; essais < QR_CASES; ++essais, i = (i + 1) & (QR_CASES - 1)) {
        uintptr_t vu = __atomic_load_n(&qr_vus[i], __ATOMIC_RELAXED);
        if (vu == a) return;
        if (vu == 0) {
            uintptr_t attendu = 0;
            if (__atomic_compare_exchange_n(&qr_vus[i], &attendu, a, 0, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
                unsigned n = __atomic_fetch_add(&qr_nombre, 1, __ATOMIC_RELAXED);
                if (n < QR_ORDRE) __atomic_store_n(&qr_ordre[n], a, __ATOMIC_RELEASE);
                return;
            }
            if (attendu == a) return;
        }
    }
}

QR_SANS void __cyg_profile_func_exit(void *fonction, void *appelant) {
    (void)fonction;
    (void)appelant;
}

QR_SANS static void *qr_ecrire(void *chemin) {
    FILE *f = fopen((const char *)chemin, "w");
    if (!f) return NULL;
    unsigned ecrits = 0;
    for (;;) {
        unsigned n = __atomic_load_n(&qr_nombre, __ATOMIC_RELAXED);
        if (n > QR_ORDRE) n = QR_ORDRE;
        for (; ecrits < n; ++ecrits) {
            uintptr_t a = __atomic_load_n(&qr_ordre[ecrits], __ATOMIC_ACQUIRE);
            if (a == 0) break;   /* taken but not yet filled: next round */
            fprintf(f, "%lx\n", (unsigned long)(a - (uintptr_t)__executable_start));
        }
        fflush(f);
        struct timespec attente = {0, 200 * 1000 * 1000};
        while (nanosleep(&attente, &attente) != 0 && errno == EINTR) {}
    }
    return NULL;
}

QR_SANS __attribute__((constructor)) static void qr_demarrer(void) {
    const char *dossier = getenv("QR_RELEVE_DEMARRAGE");
    if (!dossier || !*dossier) return;
    static char chemin[4096];
    snprintf(chemin, sizeof chemin, "%s/%s.%ld", dossier, program_invocation_short_name,
             (long)getpid());
    pthread_t fil;
    if (pthread_create(&fil, NULL, qr_ecrire, chemin) == 0) pthread_detach(fil);
}
