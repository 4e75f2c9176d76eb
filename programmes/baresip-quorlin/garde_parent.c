/* Loaded into the stand-in's baresip with the control-port guard (same library).
 *
 * The stand-in starts its baresip to die with it (the kernel's parent-death signal, SIGKILL), so
 * that no engine outlives a stand-in killed before this library is loaded. Killed so, though,
 * baresip would leave its accounts registered for most of their expiry and its callers connected
 * to nobody. Once loaded, this library takes the watch over: the parent-death signal is cleared
 * and a thread of its own waits for the stand-in's end. Then baresip stops as on "quit" (SIGTERM:
 * the accounts un-registered, the calls hung up) and, one that has not ended within the bound, is
 * killed.
 *
 * Its standard output and error went to the stand-in, which reads them no longer: they go to
 * /dev/null, and a write to a link whose far end is gone no longer ends the process, so that the
 * un-registrations are sent whatever baresip prints meanwhile. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* How long baresip has to un-register and hang up before it is killed: over UDP it lingers a
 * few seconds on its answered requests and ends by itself. */
enum { GARDE_PARENT_ARRET_SECONDES = 5 };

static pid_t garde_parent = 0;
static int garde_parent_veille = -1; /* a pidfd of the stand-in, or -1: its id is looked at */

static void garde_parent_attendre_fin(void) {
    if (garde_parent_veille >= 0) {
        struct pollfd p = {garde_parent_veille, POLLIN, 0};
        while (poll(&p, 1, -1) <= 0) {
        }
        return;
    }
    const struct timespec seconde = {1, 0};
    while (getppid() == garde_parent) nanosleep(&seconde, NULL);
}

static void* garde_parent_veiller(void* arg) {
    (void)arg;
    garde_parent_attendre_fin();
    const int nul = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nul >= 0) {
        (void)dup2(nul, 1);
        (void)dup2(nul, 2);
        close(nul);
    }
    signal(SIGPIPE, SIG_IGN);
    /* To the process: one of baresip's own threads takes it, this one blocks every signal. */
    kill(getpid(), SIGTERM);
    struct timespec reste = {GARDE_PARENT_ARRET_SECONDES, 0};
    while (nanosleep(&reste, &reste) != 0) {
    }
    kill(getpid(), SIGKILL);
    return NULL;
}

__attribute__((constructor)) static void garde_parent_demarrer(void) {
    garde_parent = getppid();
    if (garde_parent <= 1) return;
    garde_parent_veille = (int)syscall(SYS_pidfd_open, garde_parent, 0);
    if (garde_parent_veille >= 0) (void)fcntl(garde_parent_veille, F_SETFD, FD_CLOEXEC);
    /* Created with every signal blocked, which it keeps. */
    sigset_t tous, avant;
    sigfillset(&tous);
    pthread_sigmask(SIG_SETMASK, &tous, &avant);
    pthread_t fil;
    const int cree = pthread_create(&fil, NULL, garde_parent_veiller, NULL);
    pthread_sigmask(SIG_SETMASK, &avant, NULL);
    if (cree != 0) return; /* the parent-death signal stays */
    pthread_detach(fil);
    /* The watch holds from here; a stand-in that died before it began is seen by it all the same
     * (its pidfd is ready, or the parent id has changed). */
    prctl(PR_SET_PDEATHSIG, 0);
}
