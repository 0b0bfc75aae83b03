// sparse-shifted.cpp: solutions of lambda L + diag(d) at several lambdas from
// one factorisation, for a lambda path whose diagonal d stays fixed.
//
// With M = lambda0 L + D and s = lambda - lambda0, A(lambda) = lambda L + D =
// M + s L and M^-1 A(lambda) = I + s K with K = M^-1 L, which is
// self-adjoint in the inner product <x, y>_M = x'My and has its eigenvalues
// in [0, 1 / lambda0]. The Lanczos process on K, each step one solve with M
// and one product with L, builds a single Krylov basis V that serves every
// lambda at once: the systems differ only in their tridiagonal I + s T, and
// each lambda's solution is V y with (I + s T) y = beta1 e1. The LU factors
// of every lambda's tridiagonal, updated step by step (the direct version of
// Lanczos), give its residual b - A x at every step without a product:
// -s beta_{k+1} (zeta_k / eta_k) M v_{k+1}. Quadratic forms b' A^-1 b =
// <u, (I + s K)^-1 u>_M (u = M^-1 b) need no basis at all: they are the
// Gauss quadratures of the same tridiagonals, which grow to their limit
// from below.
//
// M is a factorisation at lambda0 > 0, where x'A(lambda)x / x'Mx lies
// between 1 and lambda / lambda0: each shifted system then has a condition
// number of at most max(lambda / lambda0, lambda0 / lambda) in the
// M-inner product and converges at the rate of the conjugate gradient with
// that bound. Or M = D (lambda0 = 0, every d_j > 0) for the quadratic forms
// alone, where the convergence is that of the system at the largest lambda.

#include "sparse.h"
#include "sparse-parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sparse_engine {

namespace {

// A fingerprint of a right-hand side, by which later calls find its
// solutions: a 64-bit mix of every bit of its entries and of its length, in
// four interleaved lanes (so that the mixing of one entry does not wait for
// the previous one's) combined at the end.
uint64_t fingerprint(const double* b, Eigen::Index n) {
  constexpr uint64_t kMul = 1099511628211ULL, kAdd = 0x9e3779b97f4a7c15ULL;
  uint64_t h[4];
  for (int l = 0; l < 4; ++l) h[l] = (1469598103934665603ULL + static_cast<uint64_t>(l)) ^ static_cast<uint64_t>(n);
  const auto mix = [&](uint64_t& a, const double* x) {
    uint64_t v;
    std::memcpy(&v, x, sizeof v);
    a ^= v + kAdd + (a << 6) + (a >> 2);
    a *= kMul;
  };
  Eigen::Index i = 0;
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) mix(h[l], b + i + l);
  for (; i < n; ++i) mix(h[i % 4], b + i);
  uint64_t out = h[0];
  for (int l = 1; l < 4; ++l) {
    out ^= h[l] + kAdd + (out << 6) + (out >> 2);
    out *= kMul;
  }
  return out;
}

// W = L V, four columns of V at a time in one pass over L, with their rows
// side by side in memory so that each entry of L reads one cache line of
// them (the networks without locality read them in random order). Each
// row's sum is taken in the same order whatever the number of threads.
void times_block(const SpMat& L, const Mat& V, Mat& W) {
  constexpr int G = 4;
  const Eigen::Index m = V.rows();
  const int k = static_cast<int>(V.cols());
  W.resize(m, k);
  const int* outer = L.outerIndexPtr();
  const int* inner = L.innerIndexPtr();
  const double* val = L.valuePtr();
  const int last = static_cast<int>(L.nonZeros()) - 1;
  std::vector<double> rows(static_cast<size_t>(m) * G);
  for (int c0 = 0; c0 < k; c0 += G) {
    const int w = std::min(G, k - c0);
    std::fill(rows.begin(), rows.end(), 0.0);
    for (int c = 0; c < w; ++c)
      for (Eigen::Index i = 0; i < m; ++i) rows[static_cast<size_t>(i) * G + c] = V(i, c0 + c);
    parallel::for_range(m, parallel::threads(), [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
      for (std::ptrdiff_t j = lo; j < hi; ++j) {
        double acc[G] = {0, 0, 0, 0};
        for (int e = outer[j]; e < outer[j + 1]; ++e) {
          prefetch(&rows[static_cast<size_t>(inner[std::min(e + kPrefetchAhead, last)]) * G]);
          const double a = val[e];
          const double* v = &rows[static_cast<size_t>(inner[e]) * G];
          for (int c = 0; c < G; ++c) acc[c] += a * v[c];
        }
        for (int c = 0; c < w; ++c) W(j, c0 + c) = acc[c];
      }
    });
  }
}

}  // namespace

ShiftedSolves::ShiftedSolves(const SpMat& L, LinearSolver& factor, const Vec& d, double lambda0,
                             std::vector<double> lambdas, int max_iterations, double max_basis)
    : L_(L), factor_(factor), d_(d), lambda0_(lambda0), lambdas_(std::move(lambdas)),
      max_iterations_(max_iterations), max_basis_(max_basis) {}

int ShiftedSolves::index_of(double lambda) const {
  for (size_t j = 0; j < lambdas_.size(); ++j)
    if (lambdas_[j] == lambda) return static_cast<int>(j);
  return -1;
}

// The Lanczos process for the columns of B together (their solves with the
// factor in one block), over the lambdas j0 onwards: with `vectors`, until
// every lambda's residual |b - A x| is at most tol |b|, keeping the basis;
// otherwise until every quadratic form b' A^-1 b grows by at most tol of
// itself in a step. False when max_iterations_ steps do not reach it, or the
// bases would outgrow max_basis_ vectors.
bool ShiftedSolves::run(int j0, const Mat& B, double tol, bool vectors, std::vector<Krylov>& out) {
  const Eigen::Index m = B.rows();
  const int k = static_cast<int>(B.cols());
  const int ns = static_cast<int>(lambdas_.size()) - j0;
  std::vector<double> shift(ns);
  for (int s = 0; s < ns; ++s) shift[s] = lambdas_[j0 + s] - lambda0_;
  out.assign(k, Krylov());
  Mat U;
  factor_.solve_block(B, U);
  Mat V = Mat::Zero(m, k), Vp = Mat::Zero(m, k), MV = Mat::Zero(m, k), MVp = Mat::Zero(m, k), W, Z;
  std::vector<double> beta(k, 0.0), bnorm(k);
  // per column and lambda: the LU pivot eta of I + s T, the entry zeta of
  // L^-1 beta1 e1, g = <u, p>_M for the quadrature, and whether it is done
  std::vector<double> eta(static_cast<size_t>(k) * ns), zeta(eta.size()), g(eta.size());
  std::vector<char> done(eta.size(), 0);
  std::vector<double> last(vectors ? 0 : eta.size(), 0.0);  // the previous gain of a form
  std::vector<char> active(k, 1);
  for (int c = 0; c < k; ++c) {
    Krylov& e = out[c];
    e.first = j0;
    e.tol = tol;
    e.beta1 = 0;
    if (!vectors) e.q.assign(ns, 0.0);
    bnorm[c] = B.col(c).norm();
    if (!(bnorm[c] > 0)) {  // b = 0: every solution and form is 0
      active[c] = 0;
      continue;
    }
    const double bu = B.col(c).dot(U.col(c));
    if (!(bu > 0) || !std::isfinite(bu)) return false;
    e.beta1 = std::sqrt(bu);
    V.col(c) = U.col(c) / e.beta1;
    MV.col(c) = B.col(c) / e.beta1;
    for (int s = 0; s < ns; ++s) zeta[static_cast<size_t>(c) * ns + s] = e.beta1;
  }
  // the columns go on together until every one is done (they finish within
  // a step or two of each other)
  std::vector<double> alpha(k);
  for (int it = 1; it <= max_iterations_; ++it) {
    bool any = false;
    for (int c = 0; c < k; ++c) any = any || active[c];
    if (!any) break;
    Rcpp::checkUserInterrupt();
    ++iterations_;
    if (vectors) {
      basis_ += k;
      if (basis_ > max_basis_) return false;
    }
    times_block(L_, V, W);
    for (int c = 0; c < k; ++c) {
      alpha[c] = V.col(c).dot(W.col(c));
      if (!active[c]) continue;
      out[c].alpha.push_back(alpha[c]);
      if (vectors) out[c].basis.push_back(V.col(c));
    }
    // this step's entries of every lambda's tridiagonal I + s T into its LU
    // factors (the direct version of Lanczos) and its quadrature
    for (int c = 0; c < k; ++c) {
      if (!active[c]) continue;
      for (int s = 0; s < ns; ++s) {
        const size_t cs = static_cast<size_t>(c) * ns + s;
        if (done[cs]) continue;
        const double diag = 1 + shift[s] * alpha[c];
        const double off = shift[s] * beta[c];
        if (it == 1) {
          eta[cs] = diag;
          g[cs] = out[c].beta1 / diag;
        } else {
          const double l = off / eta[cs];
          zeta[cs] = -l * zeta[cs];
          eta[cs] = diag - l * off;
          g[cs] = -off * g[cs] / eta[cs];
        }
        if (!(eta[cs] > 0) || !std::isfinite(eta[cs])) return false;
        if (!vectors) {
          // the gains fall geometrically: what is left is about gain r / (1 - r)
          // with r the ratio of the last two gains
          const double gain = zeta[cs] * g[cs];
          out[c].q[s] += gain;
          const double r = it > 1 && last[cs] != 0 ? std::abs(gain / last[cs]) : 1.0;
          last[cs] = gain;
          if (r < 1 && std::abs(gain) * r / (1 - r) <= tol * std::abs(out[c].q[s])) done[cs] = 1;
        }
      }
    }
    // the next Lanczos vectors, M-orthonormal: z = K v - alpha v - beta v_prev
    // and M z in one pass
    factor_.solve_block(W, Z);
    for (int c = 0; c < k; ++c) {
      double* z = Z.col(c).data();
      double* mz = W.col(c).data();
      const double* v = V.col(c).data();
      const double* vp = Vp.col(c).data();
      const double* mv = MV.col(c).data();
      const double* mvp = MVp.col(c).data();
      const double al = alpha[c], be = beta[c];
      double zz = 0, mm = 0;
      for (Eigen::Index i = 0; i < m; ++i) {
        const double zi = z[i] - al * v[i] - be * vp[i];
        const double mi = mz[i] - al * mv[i] - be * mvp[i];
        z[i] = zi;
        mz[i] = mi;
        zz += zi * mi;
        mm += mi * mi;
      }
      const double bn = std::sqrt(std::max(zz, 0.0));
      if (!active[c]) continue;
      const double mzn = std::sqrt(mm);
      bool all = true;
      for (int s = 0; s < ns; ++s) {
        const size_t cs = static_cast<size_t>(c) * ns + s;
        // |b - A x| = |s zeta / eta| |M z| with M z = beta_{k+1} M v_{k+1}
        if (vectors && !done[cs] &&
            std::abs(shift[s] * zeta[cs] / eta[cs]) * mzn <= tol * bnorm[c])
          done[cs] = 1;
        all = all && done[cs];
      }
      // done, or an invariant subspace (the solutions are then exact)
      if (all || !(bn > 1e-14 * out[c].beta1)) {
        active[c] = 0;
        continue;
      }
      out[c].off.push_back(bn);
      beta[c] = bn;
    }
    // v_prev <- v, v <- z / beta; the same for M v (a finished column's
    // vectors are no longer read)
    Vp.swap(V);
    MVp.swap(MV);
    V.swap(Z);
    MV.swap(W);
    for (int c = 0; c < k; ++c) {
      const double inv = beta[c] > 0 ? 1 / beta[c] : 0.0;
      V.col(c) *= inv;
      MV.col(c) *= inv;
    }
  }
  for (int c = 0; c < k; ++c)
    if (active[c]) return false;
  return true;
}

// x = V y with (I + s T) y = beta1 e1 (the tridiagonal solved by
// elimination, which needs no pivoting: I + s T is positive definite).
void ShiftedSolves::solution(const Krylov& e, int j, Vec& x) const {
  const Eigen::Index m = d_.size();
  x.setZero(m);
  const int k = static_cast<int>(e.basis.size());
  if (k == 0) return;
  const double s = lambdas_[j] - lambda0_;
  std::vector<double> piv(k), y(k);
  piv[0] = 1 + s * e.alpha[0];
  y[0] = e.beta1;
  for (int i = 1; i < k; ++i) {
    const double l = s * e.off[i - 1] / piv[i - 1];
    piv[i] = 1 + s * e.alpha[i] - l * s * e.off[i - 1];
    y[i] = -l * y[i - 1];
  }
  y[k - 1] /= piv[k - 1];
  for (int i = k - 2; i >= 0; --i) y[i] = (y[i] - s * e.off[i] * y[i + 1]) / piv[i];
  for (int i = 0; i < k; ++i) x += y[i] * e.basis[i];
}

// Which entry of `store` holds each column of B from lambda j on (by the
// column's fingerprint), after running the Lanczos process for the columns
// that have none, four at a time; false when a run fails.
bool ShiftedSolves::find_runs(int j, const Mat& B, double tol, bool vectors,
                              std::vector<Krylov>& store, std::vector<size_t>& at) {
  const Eigen::Index m = B.rows();
  const int k = static_cast<int>(B.cols());
  const size_t none = store.size() + static_cast<size_t>(k) + 1;
  at.assign(k, none);
  std::vector<uint64_t> keys(k);
  std::vector<int> missing;
  for (int c = 0; c < k; ++c) {
    keys[c] = fingerprint(B.col(c).data(), m);
    for (size_t i = 0; i < store.size(); ++i)
      if (store[i].key == keys[c] && store[i].tol <= tol && store[i].first <= j) at[c] = i;
    if (at[c] == none) missing.push_back(c);
  }
  for (size_t a = 0; a < missing.size(); a += 4) {
    const int w = static_cast<int>(std::min<size_t>(4, missing.size() - a));
    Mat Bg(m, w);
    for (int c = 0; c < w; ++c) Bg.col(c) = B.col(missing[a + c]);
    std::vector<Krylov> runs;
    if (!run(j, Bg, tol, vectors, runs)) return false;
    for (int c = 0; c < w; ++c) {
      runs[c].key = keys[missing[a + c]];
      at[missing[a + c]] = store.size();
      store.push_back(std::move(runs[c]));
    }
  }
  return true;
}

bool ShiftedSolves::solve(int j, const Mat& B, Mat& X, double tol) {
  std::vector<size_t> at;
  if (!find_runs(j, B, tol, true, solved_, at)) return false;
  X.resize(B.rows(), B.cols());
  for (Eigen::Index c = 0; c < B.cols(); ++c) {
    Vec x;
    solution(solved_[at[c]], j, x);
    X.col(c) = x;
  }
  // the residuals checked against the system itself
  Mat LX;
  times_block(L_, X, LX);
  for (Eigen::Index c = 0; c < B.cols(); ++c) {
    const double bn = B.col(c).norm();
    const double rn = (B.col(c) - lambdas_[j] * LX.col(c) - d_.cwiseProduct(X.col(c))).norm();
    if (bn > 0 && !(rn <= 10 * tol * bn)) return false;
  }
  return true;
}

bool ShiftedSolves::quadratic_forms(int j, const Mat& B, Vec& q, double tol) {
  std::vector<size_t> at;
  if (!find_runs(j, B, tol, false, forms_, at)) return false;
  q.resize(B.cols());
  for (Eigen::Index c = 0; c < B.cols(); ++c) {
    const Krylov& e = forms_[at[c]];
    q[c] = e.q[j - e.first];
  }
  return true;
}

}  // namespace sparse_engine
