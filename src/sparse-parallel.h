// sparse-parallel.h: the sparse engine's threaded kernels (loops over
// observations, nodes or event times, sums over them, the product of the
// symmetric penalised matrix with a vector, the conjugate gradient), on
// OpenMP when the compiler provides it and serial otherwise.
//
// Results do not depend on the number of threads: a loop is cut into blocks
// of kBlock consecutive indices, a fixed partition that depends only on the
// length of the loop; a sum adds each block serially and then the block sums
// in order, whoever computed them. Elementwise loops write each entry once
// and so need no care. One thread runs the same blocks in the same order, so
// the fits agree to the last bit whatever `threads` is.
//
// Inside a parallel region there is no R API call, no console output and no
// access to an Rcpp object: the bodies work on plain buffers, and an exception
// thrown by one is caught there and rethrown once the region has ended.
//
// The thread count of a fit is set for its duration by a ThreadScope (one per
// call of the engine, on R's thread); OpenMP's own setting is never changed,
// every region names its thread count. Outside a fit everything runs on one
// thread, and so does a fit in a process forked from one that ran threads.

#ifndef LOMVARA_SPARSE_PARALLEL_H
#define LOMVARA_SPARSE_PARALLEL_H

#include "sparse.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace sparse_engine {
namespace parallel {

// Indices per block of a loop.
constexpr std::ptrdiff_t kBlock = 4096;
// Loops shorter than this run on the calling thread (the blocks are the same).
constexpr std::ptrdiff_t kMinParallel = 4 * kBlock;

// Threads of the fit in progress (1 outside a fit).
int threads();
// The threads that a request of k gives: k in a build with OpenMP, else 1
// (and 1 in a process forked after a fit that ran threads).
int available(int k);

// Sets the thread count of the engine's kernels while it lives, and restores
// the previous one when it goes.
class ThreadScope {
 public:
  explicit ThreadScope(int threads);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  int saved_;
};

inline std::ptrdiff_t block_count(std::ptrdiff_t n) { return (n + kBlock - 1) / kBlock; }

// Threads that a loop of n indices gets out of k.
inline int team_size(std::ptrdiff_t n, int k) {
  if (k <= 1 || n < kMinParallel) return 1;
  return static_cast<int>(std::min<std::ptrdiff_t>(k, block_count(n)));
}

// Runs block(b, lo, hi) for every block b = [lo, hi) of [0, n), on up to k
// threads, each taking the next block when it is free (so that a thread that
// waits for a busy core holds up only its own block). The first exception of
// any block is rethrown after all of them have run.
template <class F>
void each_block(std::ptrdiff_t n, int k, F&& block) {
  const std::ptrdiff_t nb = block_count(n);
  const int team = team_size(n, k);
  if (team == 1) {
    for (std::ptrdiff_t b = 0; b < nb; ++b) block(b, b * kBlock, std::min(n, (b + 1) * kBlock));
    return;
  }
  std::exception_ptr error;
  bool failed = false;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team)
#endif
  for (std::ptrdiff_t b = 0; b < nb; ++b) {
    try {
      block(b, b * kBlock, std::min(n, (b + 1) * kBlock));
    } catch (...) {
#ifdef _OPENMP
#pragma omp critical(lomvara_parallel_error)
#endif
      if (!failed) {
        failed = true;
        error = std::current_exception();
      }
    }
  }
  if (failed) std::rethrow_exception(error);
}

// body(lo, hi) over [0, n) in blocks: for loops whose iterations write
// separate entries.
template <class F>
void for_range(std::ptrdiff_t n, int k, F&& body) {
  if (team_size(n, k) == 1) {
    if (n > 0) body(std::ptrdiff_t(0), n);
    return;
  }
  each_block(n, k, [&](std::ptrdiff_t, std::ptrdiff_t lo, std::ptrdiff_t hi) { body(lo, hi); });
}

// The sum of part(lo, hi) over the blocks of [0, n), added in block order.
template <class F>
double sum_range(std::ptrdiff_t n, int k, F&& part) {
  const std::ptrdiff_t nb = block_count(n);
  if (team_size(n, k) == 1) {
    double s = 0.0;
    for (std::ptrdiff_t b = 0; b < nb; ++b) s += part(b * kBlock, std::min(n, (b + 1) * kBlock));
    return s;
  }
  std::vector<double> sums(nb, 0.0);
  each_block(n, k, [&](std::ptrdiff_t b, std::ptrdiff_t lo, std::ptrdiff_t hi) {
    sums[b] = part(lo, hi);
  });
  double s = 0.0;
  for (const double v : sums) s += v;
  return s;
}

// True when pred(i) holds for some i in [0, n).
template <class F>
bool any_of(std::ptrdiff_t n, int k, F&& pred) {
  std::vector<char> hit(block_count(n), 0);
  each_block(n, k, [&](std::ptrdiff_t b, std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t i = lo; i < hi && !hit[b]; ++i)
      if (pred(i)) hit[b] = 1;
  });
  return std::find(hit.begin(), hit.end(), 1) != hit.end();
}

// ---------------------------------------------------------------------------
// Kernels of the engine.

// a . b in blocks.
double dot(const Vec& a, const Vec& b, int k);

// y = A x for a symmetric A that stores both triangles (column j of A is row
// j): each entry is the sum over its column in storage order, whatever k.
void symmetric_times(const SpMat& A, const Vec& x, Vec& y, int k);

// y = (lambda L + diag(d)) x for L stored as in symmetric_times(), without
// forming the sum: y_j = lambda (L x)_j + d_j x_j.
void shifted_times(const SpMat& L, double lambda, const Vec& d, const Vec& x, Vec& y, int k);

// out[j] = start[j] + sum of x[i] over the observations i of node j, in
// increasing i (as a loop over the observations adds them). start may be
// null for zeros.
void node_sums(const Data& d, const double* x, const double* start, double* out, int k);

// out = X' v (p sums over the observations, in blocks).
void cross_times(const Data& d, const Vec& v, Vec& out, int k);

// out_i = base_i + x_i' b over the observations, the covariates added in
// column order; base_i = a[node_i] (+ offset_i when with_offset).
void design_times(const Data& d, const Vec& a, const Vec& b, bool with_offset, Vec& out, int k);

// The observations grouped by node: those of node j are
// node_obs[node_start[j] .. node_start[j + 1]), in increasing order.
void group_by_node(Data& d);

// Preconditioned conjugate gradient on A x = b (A symmetric positive
// definite) from the guess in x, until ||b - A x|| <= tol ||b|| or max_iter
// iterations. times(v, y) sets y = A v, precond(r, z) sets z = M^-1 r. The
// steps are those of Eigen's ConjugateGradient; a user
// interrupt ends it (between iterations, on the calling thread).
struct CgOutcome {
  int iterations = 0;
  double error = 0;  // relative residual reached
  bool converged = false;
};
CgOutcome cg_solve(const std::function<void(const Vec&, Vec&)>& times,
                   const std::function<void(const Vec&, Vec&)>& precond,
                   const Vec& b, Vec& x, double tol, int max_iter, int k);

}  // namespace parallel
}  // namespace sparse_engine

#endif
