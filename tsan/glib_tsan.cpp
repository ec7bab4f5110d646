/* ThreadSanitizer sees GLib's GMutex and GCond only through this shim: on Linux they are built
 * on futexes, which it does not follow, so every variable they guard would look raced.
 *
 * The TSan build links every program with -Wl,--wrap for the functions below: calls from our
 * code reach the __wrap_ function, which tells ThreadSanitizer what the real one (__real_) does.
 * GLib's own internal locking stays invisible; it guards GLib's own data, and the hand-overs of
 * ours that rely on it (a function invoked on another thread's main context, an idle source, a
 * thread pool's job) are annotated here too.
 */
#include <glib.h>
#include <sanitizer/tsan_interface.h>

extern "C" {

void __real_g_mutex_init(GMutex *mutex);
void __real_g_mutex_clear(GMutex *mutex);
void __real_g_mutex_lock(GMutex *mutex);
gboolean __real_g_mutex_trylock(GMutex *mutex);
void __real_g_mutex_unlock(GMutex *mutex);
void __real_g_cond_wait(GCond *cond, GMutex *mutex);
void __real_g_main_context_invoke_full(GMainContext *context, gint priority, GSourceFunc function,
                                       gpointer data, GDestroyNotify notify);
gboolean __real_g_cond_wait_until(GCond *cond, GMutex *mutex, gint64 end_time);
guint __real_g_idle_add_full(gint priority, GSourceFunc function, gpointer data,
                             GDestroyNotify notify);
GThreadPool *__real_g_thread_pool_new(GFunc func, gpointer user_data, gint max_threads,
                                      gboolean exclusive, GError **error);
gboolean __real_g_thread_pool_push(GThreadPool *pool, gpointer data, GError **error);

void __wrap_g_mutex_init(GMutex *mutex)
{
    __real_g_mutex_init(mutex);
    __tsan_mutex_create(mutex, 0);
}

void __wrap_g_mutex_clear(GMutex *mutex)
{
    __tsan_mutex_destroy(mutex, 0);
    __real_g_mutex_clear(mutex);
}

void __wrap_g_mutex_lock(GMutex *mutex)
{
    __tsan_mutex_pre_lock(mutex, 0);
    __real_g_mutex_lock(mutex);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

gboolean __wrap_g_mutex_trylock(GMutex *mutex)
{
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    gboolean locked = __real_g_mutex_trylock(mutex);
    __tsan_mutex_post_lock(mutex,
                           __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void __wrap_g_mutex_unlock(GMutex *mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __real_g_mutex_unlock(mutex);
    __tsan_mutex_post_unlock(mutex, 0);
}

/* A wait releases the mutex and takes it again before it returns. */
void __wrap_g_cond_wait(GCond *cond, GMutex *mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    __real_g_cond_wait(cond, mutex);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

gboolean __wrap_g_cond_wait_until(GCond *cond, GMutex *mutex, gint64 end_time)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    gboolean signalled = __real_g_cond_wait_until(cond, mutex, end_time);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    return signalled;
}

/* What the caller wrote before the invocation happens before the function runs, on whatever
 * thread owns the context: GLib hands it over under its own, invisible lock. */
struct Invocation {
    GSourceFunc function;
    gpointer data;
    GDestroyNotify notify;
};

static gboolean invocation_run(gpointer p)
{
    auto *inv = static_cast<Invocation *>(p);
    __tsan_acquire(inv);
    return inv->function(inv->data);
}

static void invocation_free(gpointer p)
{
    auto *inv = static_cast<Invocation *>(p);
    if (inv->notify != nullptr)
        inv->notify(inv->data);
    g_free(inv);
}

void __wrap_g_main_context_invoke_full(GMainContext *context, gint priority, GSourceFunc function,
                                       gpointer data, GDestroyNotify notify)
{
    auto *inv = g_new(Invocation, 1);
    *inv = {function, data, notify};
    __tsan_release(inv);
    __real_g_main_context_invoke_full(context, priority, invocation_run, inv, invocation_free);
}

void __wrap_g_main_context_invoke(GMainContext *context, GSourceFunc function, gpointer data)
{
    __wrap_g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, function, data, nullptr);
}

/* The same hand-over through an idle source on the default context, as the poll thread makes
 * to the main loop. */
guint __wrap_g_idle_add_full(gint priority, GSourceFunc function, gpointer data,
                             GDestroyNotify notify)
{
    auto *inv = g_new(Invocation, 1);
    *inv = {function, data, notify};
    __tsan_release(inv);
    return __real_g_idle_add_full(priority, invocation_run, inv, invocation_free);
}
/* A thread pool's job: what the caller wrote before the push happens before a pool thread runs
 * the job, which GLib hands over through its own queue. The pool's function is called through
 * pool_run, which says so; its record stays for the pool's life and after (a pool has no hook for
 * its end; one small record per pool, in this build only). */
struct PoolFunction {
    GFunc function;
    gpointer user_data;
};
static void pool_run(gpointer data, gpointer p)
{
    auto *pf = static_cast<PoolFunction *>(p);
    __tsan_acquire(data);
    pf->function(data, pf->user_data);
}
GThreadPool *__wrap_g_thread_pool_new(GFunc func, gpointer user_data, gint max_threads,
                                      gboolean exclusive, GError **error)
{
    auto *pf = g_new(PoolFunction, 1);
    *pf = {func, user_data};
    return __real_g_thread_pool_new(pool_run, pf, max_threads, exclusive, error);
}
gboolean __wrap_g_thread_pool_push(GThreadPool *pool, gpointer data, GError **error)
{
    __tsan_release(data);
    return __real_g_thread_pool_push(pool, data, error);
}
}
