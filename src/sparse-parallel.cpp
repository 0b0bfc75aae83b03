// sparse-parallel.cpp: the threaded kernels of the sparse engine (see
// sparse-parallel.h for the blocks that keep their results independent of
// the thread count).

#include "sparse-parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#define LOMVARA_FORK_GUARD 1
#endif

namespace sparse_engine {
namespace parallel {

namespace {
int fit_threads = 1;

// OpenMP's threads do not survive a fork: a child process (parallel's
// mclapply(), for one) that starts a parallel region after its parent has
// run one waits for ever on threads it does not have. The first fit that
// asks for threads registers a handler that marks every later child, and a
// marked child runs on one thread.
bool forked_child = false;
#ifdef LOMVARA_FORK_GUARD
void mark_child() { forked_child = true; }
#endif
void guard_fork() {
#ifdef LOMVARA_FORK_GUARD
  static bool registered = false;
  if (!registered) registered = pthread_atfork(nullptr, nullptr, mark_child) == 0;
  // without the handler a child could not tell: no threads at all
  if (!registered) forked_child = true;
#endif
}
}  // namespace

int threads() { return fit_threads; }

int available(int k) {
#ifdef _OPENMP
  return forked_child ? 1 : std::max(1, k);
#else
  (void)k;
  return 1;
#endif
}

ThreadScope::ThreadScope(int threads) : saved_(fit_threads) {
  if (threads > 1) guard_fork();
  fit_threads = available(threads);
}
ThreadScope::~ThreadScope() { fit_threads = saved_; }

double dot(const Vec& a, const Vec& b, int k) {
  const double* x = a.data();
  const double* y = b.data();
  return sum_range(a.size(), k, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    double s = 0.0;
    for (std::ptrdiff_t i = lo; i < hi; ++i) s += x[i] * y[i];
    return s;
  });
}

namespace {

// y_j = finish(j, sum over column j of A of a_ij x_i), the column's entries
// in storage order.
template <class F>
void column_products(const SpMat& A, const Vec& x, Vec& y, int k, F&& finish) {
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  const double* val = A.valuePtr();
  const int last = static_cast<int>(A.nonZeros()) - 1;
  const double* xp = x.data();
  y.resize(A.cols());
  double* yp = y.data();
  for_range(A.cols(), k, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t j = lo; j < hi; ++j) {
      double s = 0.0;
      for (int q = outer[j]; q < outer[j + 1]; ++q) {
        // on networks without locality every entry of x read is a cache miss
        prefetch(xp + inner[std::min(q + kPrefetchAhead, last)]);
        s += val[q] * xp[inner[q]];
      }
      yp[j] = finish(j, s);
    }
  });
}

}  // namespace

void symmetric_times(const SpMat& A, const Vec& x, Vec& y, int k) {
  column_products(A, x, y, k, [](std::ptrdiff_t, double s) { return s; });
}

void shifted_times(const SpMat& L, double lambda, const Vec& d, const Vec& x, Vec& y, int k) {
  const double* dp = d.data();
  const double* xp = x.data();
  column_products(L, x, y, k,
                  [&](std::ptrdiff_t j, double s) { return lambda * s + dp[j] * xp[j]; });
}

void node_sums(const Data& d, const double* x, const double* start, double* out, int k) {
  const int* first = d.node_start.data();
  const int* obs = d.node_obs.data();
  for_range(d.m, k, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t j = lo; j < hi; ++j) {
      double s = start ? start[j] : 0.0;
      for (int q = first[j]; q < first[j + 1]; ++q) s += x[obs[q]];
      out[j] = s;
    }
  });
}

void cross_times(const Data& d, const Vec& v, Vec& out, int k) {
  const std::ptrdiff_t n = d.nobs;
  const int p = d.p;
  out.setZero(p);
  if (p == 0) return;
  const std::ptrdiff_t nb = block_count(n);
  std::vector<double> part(static_cast<size_t>(nb) * p, 0.0);
  const double* vp = v.data();
  each_block(n, k, [&](std::ptrdiff_t b, std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (int c = 0; c < p; ++c) {
      const double* col = d.x + static_cast<std::ptrdiff_t>(c) * n;
      double s = 0.0;
      for (std::ptrdiff_t i = lo; i < hi; ++i) s += col[i] * vp[i];
      part[static_cast<size_t>(b) * p + c] = s;
    }
  });
  for (std::ptrdiff_t b = 0; b < nb; ++b)
    for (int c = 0; c < p; ++c) out[c] += part[static_cast<size_t>(b) * p + c];
}

void design_times(const Data& d, const Vec& a, const Vec& b, bool with_offset, Vec& out, int k) {
  const std::ptrdiff_t n = d.nobs;
  out.resize(n);
  const int* node = d.node.data();
  const double* ap = a.data();
  const double* off = d.offset.data();
  const double* bp = b.data();
  double* o = out.data();
  for_range(n, k, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t i = lo; i < hi; ++i)
      o[i] = with_offset ? ap[node[i]] + off[i] : ap[node[i]];
    for (int c = 0; c < d.p; ++c) {
      const double* col = d.x + static_cast<std::ptrdiff_t>(c) * n;
      const double bc = bp[c];
      for (std::ptrdiff_t i = lo; i < hi; ++i) o[i] += col[i] * bc;
    }
  });
}

void group_by_node(Data& d) {
  d.node_start.assign(static_cast<size_t>(d.m) + 1, 0);
  for (int i = 0; i < d.nobs; ++i) ++d.node_start[d.node[i] + 1];
  for (int j = 0; j < d.m; ++j) d.node_start[j + 1] += d.node_start[j];
  d.node_obs.resize(d.nobs);
  std::vector<int> next(d.node_start.begin(), d.node_start.end() - 1);
  for (int i = 0; i < d.nobs; ++i) d.node_obs[next[d.node[i]]++] = i;
}

// The conjugate gradient as Eigen's ConjugateGradient runs it (the same
// stopping test on the squared residual, the same updates), on the kernels
// above; the vector updates that go together share one pass. It checks for a
// user interrupt every 32 iterations.
CgOutcome cg_solve(const std::function<void(const Vec&, Vec&)>& times,
                   const std::function<void(const Vec&, Vec&)>& precond,
                   const Vec& b, Vec& x, double tol, int max_iter, int k) {
  CgOutcome out;
  const std::ptrdiff_t n = b.size();
  const double rhs2 = dot(b, b, k);
  if (rhs2 == 0) {
    x.setZero(n);
    out.converged = true;
    return out;
  }
  const double threshold = std::max(tol * tol * rhs2, std::numeric_limits<double>::min());
  Vec r(n), p(n), z(n), q(n);
  // From a zero start the residual is b itself: the product A x, as costly
  // as an iteration, is skipped (an inexact preconditioner solves from zero
  // at every application).
  const double* x0 = x.data();
  if (std::all_of(x0, x0 + n, [](double v) { return v == 0.0; })) {
    r = b;
  } else {
    times(x, q);
    const double* bp = b.data();
    const double* qp = q.data();
    double* rp = r.data();
    for_range(n, k, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
      for (std::ptrdiff_t i = lo; i < hi; ++i) rp[i] = bp[i] - qp[i];
    });
  }
  double res2 = dot(r, r, k);
  if (res2 < threshold) {
    out.error = std::sqrt(res2 / rhs2);
    out.converged = true;
    return out;
  }
  precond(r, p);
  double rz = dot(r, p, k);
  double* xp = x.data();
  double* rp = r.data();
  int it = 0;
  while (it < max_iter) {
    // one solve can run for minutes on a large network (outside any parallel region here)
    if (it % 32 == 31) Rcpp::checkUserInterrupt();
    times(p, q);
    const double step = rz / dot(p, q, k);
    double* pp = p.data();
    const double* qp = q.data();
    res2 = sum_range(n, k, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
      double s = 0.0;
      for (std::ptrdiff_t i = lo; i < hi; ++i) {
        xp[i] += step * pp[i];
        rp[i] -= step * qp[i];
        s += rp[i] * rp[i];
      }
      return s;
    });
    ++it;
    if (res2 < threshold) break;
    precond(r, z);
    const double rz_old = rz;
    rz = dot(r, z, k);
    const double beta = rz / rz_old;
    const double* zp = z.data();
    for_range(n, k, [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
      for (std::ptrdiff_t i = lo; i < hi; ++i) pp[i] = zp[i] + beta * pp[i];
    });
  }
  out.iterations = it;
  out.error = std::sqrt(res2 / rhs2);
  out.converged = out.error <= tol;
  return out;
}

}  // namespace parallel
}  // namespace sparse_engine
