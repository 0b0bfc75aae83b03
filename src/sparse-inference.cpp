// sparse-inference.cpp: what the smoothing-parameter criteria and the
// standard errors need of the penalised system A = lambda L + diag(d) on
// networks whose sparse factor would fill in: a stochastic Lanczos
// quadrature estimate of log det A (fixed probes, so that the estimate is a
// smooth function of lambda across a search), conjugate-gradient solves of
// A X = B for a few right-hand sides, and the probe estimate of diag(A^-1)
// with those solves. The solves run over the compressed columns directly:
// the conjugate gradient's cost is its sparse products, which stay free of
// per-entry checks this way.

#include "lomvara.h"

#include "sparse-selinv.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using SpMat = lomvara::selinv::SpMat;
using Vec = lomvara::selinv::Vec;
using Mat = lomvara::selinv::Mat;

[[noreturn]] void fail(const std::string& msg) { throw std::invalid_argument(msg); }

// A dgCMatrix read from its slots, checked as the class's validity method
// would (a malformed object would make Eigen read out of bounds), square,
// finite and symmetric with both triangles stored.
SpMat read_system(SEXP A) {
  const char* bad = "`A` must be a valid dgCMatrix";
  check_dgc_slots(A, bad);
  SEXP dim = R_do_slot(A, Rf_install("Dim")), p = R_do_slot(A, Rf_install("p")),
       i = R_do_slot(A, Rf_install("i")), x = R_do_slot(A, Rf_install("x"));
  const int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  if (nr != nc || nr < 1) fail("`A` must be square with at least one row");
  const int* pp = INTEGER(p);
  const int* ii = INTEGER(i);
  double scale = 0.0;
  for (int k = 0; k < pp[nc]; ++k) scale = std::max(scale, std::abs(REAL(x)[k]));
  if (!std::isfinite(scale)) fail("`A` has entries that are not finite");
  Eigen::Map<const SpMat> Am(nr, nc, pp[nc], pp, ii, REAL(x));
  const SpMat At = Am.transpose();
  const SpMat gap = SpMat(Am) - At;
  for (int k = 0; k < gap.nonZeros(); ++k)
    if (std::abs(gap.valuePtr()[k]) > 1e-10 * scale) fail("`A` must be symmetric");
  SpMat sym(Am);
  sym.makeCompressed();
  return sym;
}

SEXP entry(SEXP control, const char* name) {
  SEXP names = Rf_getAttrib(control, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(control); ++k)
    if (std::string(CHAR(STRING_ELT(names, k))) == name) return VECTOR_ELT(control, k);
  return R_NilValue;
}

double number(SEXP control, const char* name, double lower, double upper) {
  SEXP v = entry(control, name);
  if (!Rf_isReal(v) || Rf_xlength(v) != 1 || !(REAL(v)[0] >= lower) || !(REAL(v)[0] <= upper)) {
    std::ostringstream msg;
    msg << "control `" << name << "` must be one number in [" << lower << ", " << upper << "]";
    fail(msg.str());
  }
  return REAL(v)[0];
}

// Jacobi-preconditioned conjugate gradient for A x = b from x = 0 over the
// compressed columns of A (symmetric, both triangles stored): stops at
// ||b - A x|| <= tol ||b||; returns the iterations, or -1 if it did not get
// there within max_iter.
class ColumnCG {
 public:
  ColumnCG(const SpMat& A, double tol, int max_iter)
      : n_(static_cast<int>(A.cols())), p_(A.outerIndexPtr()), i_(A.innerIndexPtr()),
        x_(A.valuePtr()), tol_(tol), max_iter_(max_iter), inv_diag_(n_) {
    for (int j = 0; j < n_; ++j) inv_diag_[j] = 1.0 / A.coeff(j, j);
  }

  int solve(const double* b, double* x) const {
    std::vector<double> r(b, b + n_), z(n_), p(n_), q(n_);
    std::fill(x, x + n_, 0.0);
    double bnorm = 0.0;
    for (int k = 0; k < n_; ++k) bnorm += b[k] * b[k];
    bnorm = std::sqrt(bnorm);
    if (bnorm == 0.0) return 0;
    double rz = 0.0;
    for (int k = 0; k < n_; ++k) {
      z[k] = inv_diag_[k] * r[k];
      p[k] = z[k];
      rz += r[k] * z[k];
    }
    for (int it = 1; it <= max_iter_; ++it) {
      if ((it & 63) == 0) Rcpp::checkUserInterrupt();
      std::fill(q.begin(), q.end(), 0.0);
      for (int j = 0; j < n_; ++j) {
        const double pj = p[j];
        for (int k = p_[j]; k < p_[j + 1]; ++k) q[i_[k]] += x_[k] * pj;
      }
      double pq = 0.0;
      for (int k = 0; k < n_; ++k) pq += p[k] * q[k];
      if (!(pq > 0)) return -1;
      const double step = rz / pq;
      double rnorm = 0.0, rz_new = 0.0;
      for (int k = 0; k < n_; ++k) {
        x[k] += step * p[k];
        r[k] -= step * q[k];
        rnorm += r[k] * r[k];
        z[k] = inv_diag_[k] * r[k];
        rz_new += r[k] * z[k];
      }
      if (std::sqrt(rnorm) <= tol_ * bnorm) return it;
      const double beta = rz_new / rz;
      rz = rz_new;
      for (int k = 0; k < n_; ++k) p[k] = z[k] + beta * p[k];
    }
    return -1;
  }

 private:
  int n_;
  const int* p_;
  const int* i_;
  const double* x_;
  double tol_;
  int max_iter_;
  std::vector<double> inv_diag_;
};

[[noreturn]] void cg_failed(int max_iter) {
  std::ostringstream msg;
  msg << "the conjugate gradient did not reach its tolerance in " << max_iter
      << " iterations; raise control `cg_max_iter`";
  fail(msg.str());
}

}  // namespace

SEXP sparse_inference(SEXP A, SEXP B, SEXP control) {
  if (TYPEOF(control) != VECSXP || Rf_isNull(Rf_getAttrib(control, R_NamesSymbol)))
    fail("`control` must be a named list");
  static const char* known[] = {"probes", "lanczos_steps", "seed", "cg_tol", "cg_max_iter",
                                "diag_probes"};
  SEXP names = Rf_getAttrib(control, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(control); ++k) {
    bool ok = false;
    for (const char* s : known) ok = ok || std::string(CHAR(STRING_ELT(names, k))) == s;
    if (!ok) fail(std::string("unknown control `") + CHAR(STRING_ELT(names, k)) + "`");
  }
  if (!Rf_isNull(B)) {
    if (!Rf_isReal(B) || !Rf_isMatrix(B)) fail("`B` must be a double matrix");
    for (R_xlen_t k = 0; k < Rf_xlength(B); ++k)
      if (!std::isfinite(REAL(B)[k])) fail("`B` must be finite");
  }
  const SpMat S = read_system(A);
  const int n = static_cast<int>(S.cols());
  if (!Rf_isNull(B) && Rf_nrows(B) != n) fail("`B` must have one row per node of `A`");
  for (int j = 0; j < n; ++j)
    if (!(S.coeff(j, j) > 0)) fail("`A` must have a positive diagonal");
  const unsigned seed = static_cast<unsigned>(number(control, "seed", 0, 4294967295.0));
  const int probes = static_cast<int>(number(control, "probes", 0, 1e6));
  const int diag_probes = static_cast<int>(number(control, "diag_probes", 0, 1e6));
  const int steps = static_cast<int>(number(control, "lanczos_steps", 1, 1e5));
  const double cg_tol = number(control, "cg_tol", 1e-300, 1);
  const int cg_max_iter = static_cast<int>(number(control, "cg_max_iter", 1, 2147483647.0));
  const auto interrupt = [] { Rcpp::checkUserInterrupt(); };
  Rcpp::List out;

  if (probes > 0) {
    const lomvara::selinv::LogdetEstimate ld =
        lomvara::selinv::slq_logdet(S, probes, steps, seed, interrupt);
    out["logdet"] = ld.logdet;
    out["logdet_se"] = ld.std_error;
    out["lanczos_change"] = ld.lanczos_change;
  }

  const ColumnCG cg(S, cg_tol, cg_max_iter);
  double iterations = 0;
  if (!Rf_isNull(B)) {
    const int k = Rf_ncols(B);
    Rcpp::NumericMatrix X(n, k);
    for (int c = 0; c < k; ++c) {
      const int it = cg.solve(REAL(B) + static_cast<R_xlen_t>(c) * n,
                              X.begin() + static_cast<R_xlen_t>(c) * n);
      if (it < 0) cg_failed(cg_max_iter);
      iterations += it;
    }
    out["x"] = X;
  }
  if (diag_probes > 0) {
    const lomvara::selinv::Solver solve = [&](const Vec& b, Vec& x) {
      x.resize(n);
      const int it = cg.solve(b.data(), x.data());
      if (it < 0) cg_failed(cg_max_iter);
      iterations += it;
    };
    const lomvara::selinv::DiagonalEstimate de =
        lomvara::selinv::probe_inverse_diagonal(n, solve, diag_probes, seed, interrupt);
    out["diag"] = Rcpp::NumericVector(de.diag.data(), de.diag.data() + n);
    out["diag_se"] = Rcpp::NumericVector(de.std_error.data(), de.std_error.data() + n);
  }
  out["cg_iterations"] = iterations;
  return out;
}
