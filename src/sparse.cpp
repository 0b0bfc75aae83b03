// sparse.cpp: the sparse engine. The same least-squares, logistic and Cox fits
// as models.cpp, for networks too large for dense matrices: the penalised
// system W + lambda L stays sparse and is solved either by a sparse Cholesky
// factorisation (fill-reducing ordering analysed once per fit or lambda path,
// refactorised at every Newton step) or by a Jacobi-preconditioned conjugate
// gradient warm-started from the previous solution. Covariates are handled by
// eliminating the intercepts (p + 1 solves, then a p x p dense system), the
// linear predictor is alpha + X beta, and the Cox terms cost O(n log n).
//
// Memory is O(n + nnz(L) + n p) apart from the Cholesky factor.
//
// Eigen is used only in this unit; the declarations it exports take and return
// SEXP alone, so lomvara.h needs no Eigen type. Eigen's own headers sit beside
// Armadillo's without conflict; RcppEigen.h (the Rcpp glue for Eigen types) is
// not used, as it must precede Rcpp.h, which lomvara.h includes through
// RcppArmadillo: R objects are read and written here through their slots and
// Rcpp vectors instead.

#include "lomvara.h"

// GCC warns about attributes on the SIMD types inside Eigen's templates;
// the warnings concern Eigen's own code and are harmless.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include <Eigen/Dense>
#include <Eigen/Sparse>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;
using MapMat = Eigen::Map<const Eigen::MatrixXd>;

[[noreturn]] void fail(const std::string& msg) { throw std::invalid_argument(msg); }

// ===========================================================================
// Arguments

SEXP list_element(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) fail("`control` must be a list");
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
  return R_NilValue;
}

double control_real(SEXP control, const char* name, double fallback) {
  SEXP x = list_element(control, name);
  if (Rf_isNull(x)) return fallback;
  if (!(Rf_isReal(x) || Rf_isInteger(x) || Rf_isLogical(x)) || Rf_xlength(x) != 1)
    fail(std::string("control `") + name + "` must be one number");
  const double v = Rf_asReal(x);
  if (std::isnan(v)) fail(std::string("control `") + name + "` must not be NA");
  return v;
}

std::string control_string(SEXP control, const char* name, const char* fallback) {
  SEXP x = list_element(control, name);
  if (Rf_isNull(x)) return fallback;
  if (!Rf_isString(x) || Rf_xlength(x) != 1) fail(std::string("control `") + name + "` must be one string");
  return CHAR(STRING_ELT(x, 0));
}

// The iteration cap of a Newton fit from an R number: at least 1 and within
// the range of int.
int iteration_cap(double mi) {
  if (!(mi >= 1) || mi > std::numeric_limits<int>::max()) {
    std::ostringstream msg;
    msg << "`max_iter` must be at least 1, not " << mi;
    fail(msg.str());
  }
  return static_cast<int>(mi);
}

struct Controls {
  double tol;
  int max_iter;
  bool verbose;
  std::string solver;     // "auto", "cholesky" or "cg"
  double cg_tol;          // relative residual at which a CG solve stops
  int cg_max_iter;        // iterations allowed to one CG solve
  double max_factor_nnz;    // "auto" factorises when the predicted factor is no larger
  double max_factor_flops;  // ... and its factorisation needs no more work than this
};

Controls read_controls(SEXP control, int n) {
  Controls c;
  c.tol = control_real(control, "tol", 1e-6);
  c.max_iter = iteration_cap(control_real(control, "max_iter", 100));
  SEXP v = list_element(control, "verbose");
  c.verbose = !Rf_isNull(v) && Rf_asLogical(v) == TRUE;
  c.solver = control_string(control, "solver", "auto");
  if (c.solver != "auto" && c.solver != "cholesky" && c.solver != "cg")
    fail("control `solver` must be \"auto\", \"cholesky\" or \"cg\", not \"" + c.solver + "\"");
  c.cg_tol = control_real(control, "cg_tol", 1e-10);
  if (!(c.cg_tol > 0)) fail("control `cg_tol` must be positive");
  c.cg_max_iter = static_cast<int>(std::min<double>(
      control_real(control, "cg_max_iter", std::max(1000, 2 * n)), std::numeric_limits<int>::max()));
  if (c.cg_max_iter < 1) fail("control `cg_max_iter` must be at least 1");
  c.max_factor_nnz = control_real(control, "max_factor_nnz", 2e7);
  c.max_factor_flops = control_real(control, "max_factor_flops", 2e8);
  return c;
}

// Dense numeric vector of a given length (NULL allowed when `fallback` says so).
Vec as_vector(SEXP x, R_xlen_t n, const char* name) {
  if (!Rf_isReal(x) || Rf_xlength(x) != n) {
    std::ostringstream msg;
    msg << "`" << name << "` must be a double vector of length " << n;
    fail(msg.str());
  }
  return Eigen::Map<const Vec>(REAL(x), n);
}

[[noreturn]] void not_symmetric() {
  fail("the penalty matrix is not symmetric; the sparse engine needs a symmetric penalty "
       "(use the dense engine for an asymmetric one)");
}

// The slots of a dgCMatrix as its validity method requires them: Dim two
// non-negative integers; p of length ncol + 1, from 0 and non-decreasing,
// at most as long as i and x; each column's row indices in i increasing and
// in range. Slots assigned directly (attr<-, slot<- without check) can
// break any of these, and Eigen would read out of bounds.
void check_dgc(SEXP L) {
  const char* bad = "the penalty must be a valid dgCMatrix";
  if (!Rf_isS4(L)) fail(bad);
  for (const char* name : {"Dim", "p", "i", "x"})
    if (!R_has_slot(L, Rf_install(name))) fail(bad);
  SEXP dim = R_do_slot(L, Rf_install("Dim")), p = R_do_slot(L, Rf_install("p")),
       i = R_do_slot(L, Rf_install("i")), x = R_do_slot(L, Rf_install("x"));
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || TYPEOF(p) != INTSXP ||
      TYPEOF(i) != INTSXP || !Rf_isReal(x))
    fail(bad);
  const int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  if (nr < 0 || nc < 0 || Rf_xlength(p) != static_cast<R_xlen_t>(nc) + 1 || INTEGER(p)[0] != 0)
    fail(bad);
  const int* pp = INTEGER(p);
  const int* ii = INTEGER(i);
  for (int j = 0; j < nc; ++j)
    if (pp[j + 1] < pp[j]) fail(bad);
  if (pp[nc] > Rf_xlength(i) || pp[nc] > Rf_xlength(x)) fail(bad);
  for (int j = 0; j < nc; ++j)
    for (int k = pp[j]; k < pp[j + 1]; ++k)
      if (ii[k] < 0 || ii[k] >= nr || (k > pp[j] && ii[k] <= ii[k - 1])) fail(bad);
}

// The penalty: a square dgCMatrix, checked for symmetry. The result holds the
// symmetric part (L + L') / 2 with an explicit diagonal entry in every column,
// so that the system matrix W + lambda L keeps one sparsity pattern whatever
// the weights.
SpMat read_penalty(SEXP L, int n) {
  check_dgc(L);
  SEXP dim = R_do_slot(L, Rf_install("Dim"));
  if (INTEGER(dim)[0] != n || INTEGER(dim)[1] != n) {
    std::ostringstream msg;
    msg << "the penalty must be " << n << " x " << n << ", not " << INTEGER(dim)[0] << " x "
        << INTEGER(dim)[1];
    fail(msg.str());
  }
  SEXP p = R_do_slot(L, Rf_install("p")), i = R_do_slot(L, Rf_install("i")),
       x = R_do_slot(L, Rf_install("x"));
  const int nnz = INTEGER(p)[n];
  Eigen::Map<const SpMat> Lm(n, n, nnz, INTEGER(p), INTEGER(i), REAL(x));
  double scale = 0.0;
  for (int k = 0; k < nnz; ++k) scale = std::max(scale, std::abs(REAL(x)[k]));
  if (!std::isfinite(scale)) fail("the penalty has entries that are not finite");
  const SpMat Lt = Lm.transpose();
  bool has_diagonal = true;
  for (int j = 0; j < n && has_diagonal; ++j) {
    bool found = false;
    for (int k = Lm.outerIndexPtr()[j]; k < Lm.outerIndexPtr()[j + 1]; ++k)
      if (Lm.innerIndexPtr()[k] == j) found = true;
    has_diagonal = found;
  }
  // Usual case: L and L' share one pattern that holds the diagonal; the
  // symmetric part is then an average of two value arrays.
  if (has_diagonal && std::equal(Lm.outerIndexPtr(), Lm.outerIndexPtr() + n + 1, Lt.outerIndexPtr()) &&
      std::equal(Lm.innerIndexPtr(), Lm.innerIndexPtr() + nnz, Lt.innerIndexPtr())) {
    SpMat out(Lm);
    double gap = 0.0;
    for (int k = 0; k < nnz; ++k) {
      gap = std::max(gap, std::abs(out.valuePtr()[k] - Lt.valuePtr()[k]));
      out.valuePtr()[k] = 0.5 * (out.valuePtr()[k] + Lt.valuePtr()[k]);
    }
    if (gap > 1e-10 * scale) not_symmetric();
    return out;
  }
  const SpMat asym = SpMat(Lm) - Lt;
  double gap = 0.0;
  for (int k = 0; k < asym.nonZeros(); ++k) gap = std::max(gap, std::abs(asym.valuePtr()[k]));
  if (gap > 1e-10 * scale) not_symmetric();
  SpMat I(n, n);
  I.setIdentity();
  // 0 * I adds the diagonal to the pattern without changing any value.
  SpMat out = 0.5 * (SpMat(Lm) + Lt) + 0.0 * I;
  out.makeCompressed();
  return out;
}

// ===========================================================================
// The penalised system and its two solvers

using Perm = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;

// Symbolic analysis of the pattern of W + lambda L (that of L plus the
// diagonal, whatever W and lambda): an approximate-minimum-degree ordering and
// the column counts of the factor it gives.
struct Symbolic {
  Perm P;                  // fill-reducing permutation: factor P A P'
  double factor_nnz = 0;   // non-zeros of the strict lower factor
  double factor_flops = 0; // work of one numeric factorisation, sum of squared counts
  bool complete = false;   // false when the count stopped at its budget
};

// Column counts of the factor of the symmetric pattern Ap (already ordered)
// by walking the elimination tree, as the factorisation itself will; the walk
// costs one step per factor entry, so it stops once `budget` entries are
// exceeded.
void count_factor(const SpMat& Ap, double budget, Symbolic& s) {
  const int n = static_cast<int>(Ap.cols());
  std::vector<int> parent(n, -1), tag(n), count(n, 0);
  double total = 0;
  for (int k = 0; k < n; ++k) {
    tag[k] = k;
    for (SpMat::InnerIterator it(Ap, k); it; ++it) {
      int i = static_cast<int>(it.index());
      if (i >= k) continue;
      for (; tag[i] != k; i = parent[i]) {
        if (parent[i] == -1) parent[i] = k;
        ++count[i];
        tag[i] = k;
        if (++total > budget) {
          s.factor_nnz = total;
          s.complete = false;
          return;
        }
      }
    }
  }
  s.factor_nnz = total;
  s.factor_flops = 0;
  for (int k = 0; k < n; ++k) s.factor_flops += static_cast<double>(count[k]) * count[k];
  s.complete = true;
}

Symbolic analyse_pattern(const SpMat& A, double budget) {
  Symbolic s;
  Perm Pinv;
  Eigen::AMDOrdering<int> amd;
  amd(A.selfadjointView<Eigen::Lower>(), Pinv);
  s.P = Pinv.inverse();
  SpMat Ap;
  Ap = A.selfadjointView<Eigen::Lower>().twistedBy(s.P);
  count_factor(Ap, budget, s);
  return s;
}

// Breadth-first ball of about m nodes around node 0 (and further nodes when
// the graph falls apart), as the induced pattern.
SpMat ball_pattern(const SpMat& A, int m) {
  const int n = static_cast<int>(A.cols());
  std::vector<int> local(n, -1), nodes;
  nodes.reserve(m);
  for (int seed = 0; seed < n && static_cast<int>(nodes.size()) < m; ++seed) {
    if (local[seed] >= 0) continue;
    local[seed] = static_cast<int>(nodes.size());
    nodes.push_back(seed);
    for (size_t head = nodes.size() - 1; head < nodes.size() && static_cast<int>(nodes.size()) < m; ++head)
      for (SpMat::InnerIterator it(A, nodes[head]); it; ++it) {
        const int j = static_cast<int>(it.index());
        if (local[j] < 0 && static_cast<int>(nodes.size()) < m) {
          local[j] = static_cast<int>(nodes.size());
          nodes.push_back(j);
        }
      }
  }
  std::vector<Eigen::Triplet<double, int>> t;
  for (int a = 0; a < static_cast<int>(nodes.size()); ++a)
    for (SpMat::InnerIterator it(A, nodes[a]); it; ++it)
      if (local[it.index()] >= 0) t.emplace_back(local[it.index()], a, 1.0);
  SpMat B(nodes.size(), nodes.size());
  B.setFromTriplets(t.begin(), t.end());
  return B;
}

// The solver "auto" picks, with the predicted factor: Cholesky when the factor
// has at most max_factor_nnz entries and one factorisation at most
// max_factor_flops operations. Above 20,000 nodes a ball of 20,000 nodes is
// analysed first and its counts scaled up as on a planar graph (nnz as
// n^1.2, work as n^1.5); a graph whose scaled ball is already over a limit
// goes to the conjugate gradient without the (then slow) ordering of the
// whole graph. Otherwise the whole graph is analysed, with the count capped
// at max_factor_nnz.
struct SolverChoice {
  std::string solver;
  Symbolic symbolic;
  bool sampled = false;
};

SolverChoice choose_solver(const SpMat& A, const Controls& c) {
  SolverChoice out;
  const double n = static_cast<double>(A.cols());
  const double m = 20000;
  if (c.solver != "cholesky" && n > m) {
    const double r = n / m;
    const Symbolic b =
        analyse_pattern(ball_pattern(A, static_cast<int>(m)), c.max_factor_nnz / std::pow(r, 1.2));
    if (!b.complete || b.factor_nnz * std::pow(r, 1.2) > c.max_factor_nnz ||
        b.factor_flops * std::pow(r, 1.5) > c.max_factor_flops) {
      out.solver = "cg";
      out.sampled = true;
      out.symbolic.factor_nnz = b.complete ? b.factor_nnz * std::pow(r, 1.2) : NA_REAL;
      out.symbolic.factor_flops = b.complete ? b.factor_flops * std::pow(r, 1.5) : NA_REAL;
      return out;
    }
  }
  const double budget = c.solver == "cholesky" ? std::numeric_limits<double>::infinity()
                                               : c.max_factor_nnz;
  out.symbolic = analyse_pattern(A, budget);
  const bool fits = out.symbolic.complete && out.symbolic.factor_flops <= c.max_factor_flops;
  out.solver = c.solver == "cholesky" || fits ? "cholesky" : "cg";
  if (!out.symbolic.complete) out.symbolic.factor_flops = NA_REAL;
  return out;
}

// The system matrix A = W + lambda L and the solver of A x = b. The Cholesky
// solver keeps only the lower triangle of P A P' (P from the analysis, done
// once), whose values are refreshed from L and w at every step through a map
// of entry positions, and factorises it with the ordering already applied.
// The conjugate gradient keeps A in the node order.
class PenalisedSystem {
 public:
  PenalisedSystem(const SpMat& L, const Controls& c) : L_(L), c_(c) {
    const int n = static_cast<int>(L.rows());
    diag_.assign(n, -1);
    for (int j = 0; j < n; ++j)
      for (int k = L.outerIndexPtr()[j]; k < L.outerIndexPtr()[j + 1]; ++k)
        if (L.innerIndexPtr()[k] == j) diag_[j] = k;
    find_null_components();
    SolverChoice choice;
    if (c.solver == "cg") choice.solver = "cg";
    else choice = choose_solver(L, c);
    solver_ = choice.solver;
    factor_nnz_ = c.solver == "cg" ? NA_REAL : choice.symbolic.factor_nnz;
    if (solver_ == "cholesky") {
      P_ = choice.symbolic.P;
      // Entry k of L carries the value k + 1, so that after the permutation
      // each entry of P A P' names the entry of L it came from.
      SpMat idx = L;
      for (Eigen::Index k = 0; k < idx.nonZeros(); ++k) idx.valuePtr()[k] = static_cast<double>(k + 1);
      SpMat full;
      full = idx.selfadjointView<Eigen::Lower>().twistedBy(P_);
      Ap_ = full.triangularView<Eigen::Lower>();
      Ap_.makeCompressed();
      src_.resize(Ap_.nonZeros());
      node_.assign(Ap_.nonZeros(), -1);
      std::vector<int> diag_node(L.nonZeros(), -1);
      for (int j = 0; j < n; ++j) diag_node[diag_[j]] = j;
      for (Eigen::Index k = 0; k < Ap_.nonZeros(); ++k) {
        src_[k] = static_cast<int>(Ap_.valuePtr()[k]) - 1;
        node_[k] = diag_node[src_[k]];
      }
      ldlt_.analyzePattern(Ap_);
    } else {
      A_ = L;
      cg_.setTolerance(c.cg_tol);
      cg_.setMaxIterations(c.cg_max_iter);
    }
  }

  const std::string& solver() const { return solver_; }
  // Relative residual at which the conjugate gradient stops (its control
  // cg_tol unless changed here).
  void set_cg_tolerance(double tol) { cg_.setTolerance(tol); }
  double factor_nnz() const { return factor_nnz_; }
  long cg_iterations() const { return cg_iterations_; }

  // A = W + lambda L with W = diag(w); factorises it for the Cholesky solver.
  void set(double lambda, const Vec& w) {
    const int n = static_cast<int>(w.size());
    const double* l = L_.valuePtr();
    check_weights(lambda, w);
    if (solver_ == "cholesky") {
      double* a = Ap_.valuePtr();
      for (Eigen::Index k = 0; k < Ap_.nonZeros(); ++k)
        a[k] = lambda * l[src_[k]] + (node_[k] >= 0 ? w[node_[k]] : 0.0);
      ldlt_.factorize(Ap_);
      bool ok = ldlt_.info() == Eigen::Success;
      if (ok) {
        const Vec& D = ldlt_.vectorD();
        const double hi = D.maxCoeff(), lo = D.minCoeff();
        ok = std::isfinite(hi) && lo > 0 && lo > 64 * std::numeric_limits<double>::epsilon() * hi;
      }
      if (!ok) singular();
    } else {
      double* a = A_.valuePtr();
      for (Eigen::Index k = 0; k < L_.nonZeros(); ++k) a[k] = lambda * l[k];
      for (int j = 0; j < n; ++j) {
        a[diag_[j]] += w[j];
        if (!(a[diag_[j]] > 0) || !std::isfinite(a[diag_[j]])) singular();
      }
      cg_.compute(A_);
    }
  }

  // Solves A x = b; x holds the starting guess of the iterative solver.
  void solve(const Vec& b, Vec& x) {
    if (solver_ == "cholesky") {
      const Vec bp = P_ * b;
      x = P_.transpose() * ldlt_.solve(bp);
    } else {
      if (x.size() != b.size()) x.setZero(b.size());
      x = cg_.solveWithGuess(b, x);
      cg_iterations_ += cg_.iterations();
      if (cg_.info() != Eigen::Success) {
        std::ostringstream msg;
        msg << "the conjugate gradient did not reach its tolerance " << c_.cg_tol << " in "
            << cg_.iterations() << " iterations (relative residual " << cg_.error()
            << "); use solver = \"cholesky\" or raise `cg_max_iter`";
        fail(msg.str());
      }
    }
    if (!x.allFinite()) singular();
  }

 private:
  // Parts of the network (linked through non-zero entries of L) on which L
  // has the constant vector in its null space, as a Laplacian has on every
  // connected part. W + lambda L is then exactly singular when all weights of
  // such a part are zero; rounding would hide this from the factorisation
  // (a tiny pivot instead of a zero one) and the conjugate gradient would
  // converge to one of many solutions, so it is tested directly.
  void find_null_components() {
    const int n = static_cast<int>(L_.rows());
    std::vector<int> root(n);
    std::iota(root.begin(), root.end(), 0);
    auto find = [&](int i) {
      while (root[i] != i) i = root[i] = root[root[i]];
      return i;
    };
    double scale = 0.0;
    for (Eigen::Index k = 0; k < L_.nonZeros(); ++k) scale = std::max(scale, std::abs(L_.valuePtr()[k]));
    for (int j = 0; j < n; ++j)
      for (SpMat::InnerIterator it(L_, j); it; ++it)
        if (it.index() != j && it.value() != 0) {
          const int a = find(j), b = find(static_cast<int>(it.index()));
          if (a != b) root[a] = b;
        }
    component_.resize(n);
    std::vector<double> row_sum(n, 0.0);
    for (int j = 0; j < n; ++j) {
      component_[j] = find(j);
      for (SpMat::InnerIterator it(L_, j); it; ++it) row_sum[it.index()] += it.value();
    }
    null_part_.assign(n, 1);
    for (int i = 0; i < n; ++i)
      if (std::abs(row_sum[i]) > 1e-12 * std::max(scale, 1.0)) null_part_[component_[i]] = 0;
  }

  void check_weights(double lambda, const Vec& w) const {
    const int n = static_cast<int>(w.size());
    if (lambda == 0) {
      for (int i = 0; i < n; ++i)
        if (!(w[i] > 0)) singular();
      return;
    }
    std::vector<char> weighted(n, 0);
    for (int i = 0; i < n; ++i)
      if (w[i] != 0) weighted[component_[i]] = 1;
    for (int i = 0; i < n; ++i)
      if (component_[i] == i && null_part_[i] && !weighted[i]) singular();
  }

  [[noreturn]] void singular() const {
    fail("the penalised system W + lambda L is singular or not positive definite (for "
         "example a node of zero weight that the penalty does not tie to weighted nodes, "
         "or lambda = 0 with a zero weight)");
  }

  const SpMat& L_;
  const Controls& c_;
  std::vector<int> diag_, component_;
  std::vector<char> null_part_;
  std::string solver_;
  double factor_nnz_ = NA_REAL;
  // Cholesky
  Perm P_;
  SpMat Ap_;
  std::vector<int> src_, node_;
  Eigen::SimplicialLDLT<SpMat, Eigen::Lower, Eigen::NaturalOrdering<int>> ldlt_;
  // conjugate gradient
  SpMat A_;
  Eigen::ConjugateGradient<SpMat, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<double>>
      cg_;
  long cg_iterations_ = 0;
};

// ===========================================================================
// One weighted, penalised least-squares step:
//   minimise (z - alpha - X beta)' W (z - alpha - X beta) + lambda alpha' L alpha.
// The intercepts are eliminated: A u0 = W z and A U = W X (A = W + lambda L),
// then (X' W X - (W X)' U) beta = X' W z - (W X)' u0 and alpha = u0 - U beta.
// A weight of exactly zero drops its observation, whatever its response.

class LeastSquaresStep {
 public:
  LeastSquaresStep(PenalisedSystem& sys, const MapMat& X) : sys_(sys), X_(X) {}

  void operator()(double lambda, const Vec& w, const Vec& z, Vec& alpha, Vec& beta) {
    const Eigen::Index n = w.size(), p = X_.cols();
    sys_.set(lambda, w);
    Vec wz(n);
    for (Eigen::Index i = 0; i < n; ++i) wz[i] = w[i] == 0 ? 0.0 : w[i] * z[i];
    if (u0_.size() != n) u0_ = alpha;  // first guess of the iterative solver
    sys_.solve(wz, u0_);
    if (p == 0) {
      alpha = u0_;
      return;
    }
    Mat WX = w.asDiagonal() * X_;
    if (U_.rows() != n) U_.setZero(n, p);
    for (Eigen::Index j = 0; j < p; ++j) {
      Vec u = U_.col(j);
      sys_.solve(WX.col(j), u);
      U_.col(j) = u;
    }
    Mat H = X_.transpose() * WX - WX.transpose() * U_;
    H = 0.5 * (H + H.transpose()).eval();
    const Vec r = X_.transpose() * wz - WX.transpose() * u0_;
    // Scale-free rank test on the correlation form of H.
    Vec s(p);
    for (Eigen::Index j = 0; j < p; ++j) {
      if (!(H(j, j) > 0)) collinear();
      s[j] = 1.0 / std::sqrt(H(j, j));
    }
    const Mat Hs = s.asDiagonal() * H * s.asDiagonal();
    Eigen::SelfAdjointEigenSolver<Mat> eig(Hs, Eigen::EigenvaluesOnly);
    const Vec ev = eig.eigenvalues();
    if (!(ev.minCoeff() > 1e-12 * ev.maxCoeff())) collinear();
    beta = H.ldlt().solve(r);
    alpha = u0_ - U_ * beta;
  }

 private:
  [[noreturn]] static void collinear() {
    fail("the covariates cannot be separated from the node intercepts: the system for "
         "their coefficients is singular (a covariate constant on a connected part of the "
         "network, collinear covariates, or no weight left)");
  }

  PenalisedSystem& sys_;
  const MapMat& X_;
  Vec u0_;
  Mat U_;
};

// ===========================================================================
// Model terms at the linear predictor: weights w, working response z, the
// value printed on progress lines, and an extra stop test.

// Nodes without an observation (observed[i] == 0) take part in the penalty
// only: weight 0 and working response eta, so that they add nothing to the
// least-squares step, and no term of the likelihood.
struct BernoulliTerms {
  const Vec& y;
  const std::vector<char>& observed;
  Vec p;

  void compute(const Vec& eta, Vec& w, Vec& z) {
    const Eigen::Index n = eta.size();
    p.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const double E = std::exp(eta[i]);
      p[i] = std::isinf(E) ? 1.0 : E / (E + 1.0);
      if (!observed[i]) {
        w[i] = 0.0;
        z[i] = eta[i];
        continue;
      }
      w[i] = (1 - p[i]) * p[i];
      z[i] = eta[i] + (y[i] - p[i]) / w[i];
    }
  }
  double value(const Vec&) const {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < p.size(); ++i) {
      if (!observed[i]) continue;
      double x = p[i];
      if (x < 1e-8) x = 1e-8;
      else if (x > 0.99999999) x = 0.99999999;
      sum += y[i] * std::log(x) + (1 - y[i]) * std::log(1 - x);
    }
    return sum;
  }
  bool stop() const {
    for (Eigen::Index i = 0; i < p.size(); ++i)
      if (observed[i] && (p[i] > 0.99999999 || p[i] < 1e-8)) return true;
    return false;
  }
};

// Breslow risk-set sums over the times sorted once. A node without an
// observation (observed[i] == 0) is in no risk set and has gradient and
// Hessian 0 and working response eta.
class CoxTerms {
 public:
  CoxTerms(const Vec& time, const Vec& delta, const std::vector<char>& observed)
      : delta_(delta) {
    const Eigen::Index n = time.size();
    for (Eigen::Index i = 0; i < n; ++i)
      if (observed[i]) order_.push_back(static_cast<int>(i));
      else hidden_.push_back(static_cast<int>(i));
    std::stable_sort(order_.begin(), order_.end(),
                     [&](int a, int b) { return time[a] < time[b]; });
    const Eigen::Index n_obs = static_cast<Eigen::Index>(order_.size());
    for (Eigen::Index k = 0; k < n_obs; ++k) {
      if (k == 0 || time[order_[k]] != time[order_[k - 1]]) start_.push_back(static_cast<int>(k));
    }
    start_.push_back(static_cast<int>(n_obs));
    const size_t m = start_.size() - 1;
    events_.assign(m, 0.0);
    for (size_t g = 0; g < m; ++g)
      for (int k = start_[g]; k < start_[g + 1]; ++k)
        if (delta[order_[k]] == 1.0) events_[g] += 1.0;
    G_.resize(m);
    S_.resize(m);
    rest_.resize(n_obs);
  }

  // grad(i) = delta(i) - sum_j e(i) / (S(j) + 1e-8) and
  // hess(i) = sum_j e(i) (S(j) - e(i)) / (S(j)^2 + 1e-8), the sums over the
  // events j with time(j) <= time(i), S(j) the sum of e over the risk set of j.
  // Both come from cumulative sums over the groups of tied times. The Hessian
  // is assembled from sums of non-negative terms only:
  //   sum_{h <= g} c_h (S_h - e_i) = sum_{h < g} G_h C_h + (S_{g+1} + O_i) C_g
  // with c_h = d_h / (S_h^2 + 1e-8), C_g its cumulative sum, G_h the group sum
  // of e and O_i the sum of e over the rest of i's group, so no difference of
  // nearly equal numbers is ever taken and the result is never negative.
  void compute(const Vec& eta, Vec& grad, Vec& hess, Vec& z) {
    const size_t m = G_.size();
    e_ = eta.array().exp();
    for (const int i : hidden_) {
      grad[i] = 0.0;
      hess[i] = 0.0;
      z[i] = eta[i];
    }
    for (size_t g = 0; g < m; ++g) {
      double s = 0.0;
      for (int k = start_[g]; k < start_[g + 1]; ++k) s += e_[order_[k]];
      G_[g] = s;
    }
    double tail = 0.0;
    for (size_t g = m; g-- > 0;) {
      tail += G_[g];
      S_[g] = tail;
    }
    double A = 0.0, C = 0.0, F = 0.0;
    for (size_t g = 0; g < m; ++g) {
      if (events_[g] > 0) {
        A += events_[g] / (S_[g] + 1e-8);
        C += events_[g] / (S_[g] * S_[g] + 1e-8);
      }
      const double S_next = g + 1 < m ? S_[g + 1] : 0.0;
      // O_i for every member of the group: the sum before it plus the sum
      // after it, both accumulated from scratch (never G - e_i).
      double after = 0.0;
      for (int k = start_[g + 1]; k-- > start_[g];) {
        rest_[k] = after;
        after += e_[order_[k]];
      }
      double before = 0.0;
      for (int k = start_[g]; k < start_[g + 1]; ++k) {
        const int i = order_[k];
        const double ei = e_[i];
        grad[i] = delta_[i] - ei * A;
        hess[i] = ei * (F + (S_next + before + rest_[k]) * C);
        z[i] = grad[i] / (hess[i] + 1e-8) + eta[i];
        before += ei;
      }
      F += G_[g] * C;
    }
  }

  // Log partial likelihood, Breslow: sum over events of eta(i) - log S(i),
  // with the sums of the latest compute().
  double value(const Vec& eta) const {
    double pll = 0.0;
    for (size_t g = 0; g + 1 < start_.size(); ++g)
      for (int k = start_[g]; k < start_[g + 1]; ++k)
        if (delta_[order_[k]] == 1.0) pll += eta[order_[k]] - std::log(S_[g]);
    return pll;
  }

 private:
  const Vec& delta_;
  std::vector<int> order_, hidden_, start_;
  std::vector<double> events_, G_, S_, rest_;
  Vec e_;
};

struct CoxModel {
  CoxTerms terms;
  Vec grad, hess;
  CoxModel(const Vec& time, const Vec& delta, const std::vector<char>& observed)
      : terms(time, delta, observed) {}
  // The working response is eta + grad / (hess + 1e-8), as in the dense
  // core, or with `exact` eta + grad / hess. The 1e-8 moves the fixed point
  // of the iteration: its score is grad 1e-8 / (hess + 1e-8) instead of 0,
  // as large as 1e-4 times the gradient where hess is 1e-4, which is common
  // on large networks (an early time in a large risk set), and such a fit
  // never meets a score test of 1e-5. Exact division keeps the fixed point
  // at a zero score. Below hess = 1e-8 the 1e-8 stays: there the gradient
  // is about -hess (an observation censored early in a large risk set), so
  // the score it leaves is below 1e-8, and the step stays finite.
  bool exact = false;
  void compute(const Vec& eta, Vec& w, Vec& z) {
    grad.resize(eta.size());
    hess.resize(eta.size());
    terms.compute(eta, grad, hess, z);
    if (exact)
      for (Eigen::Index i = 0; i < eta.size(); ++i)
        if (hess[i] > 1e-8) z[i] = eta[i] + grad[i] / hess[i];
    w = hess;
  }
  double value(const Vec& eta) const { return terms.value(eta); }
  bool stop() const { return false; }
};

// ===========================================================================
// The Newton fits: the package's one Newton loop on sparse-engine
// coefficients. On return w holds the working weights at the returned
// coefficients.

// Coefficients of a sparse fit: node intercepts and covariate effects.
struct Coefs {
  Vec alpha;
  Vec beta;
};

template <typename Model>
int newton_fit(Model& model, LeastSquaresStep& step, const MapMat& X, double lambda,
               const Controls& c, const char* line_start, const char* line_middle, Vec& alpha,
               Vec& beta, Vec& w) {
  const Eigen::Index n = alpha.size();
  Vec eta(n), z(n);
  w.resize(n);
  Coefs theta{alpha, beta};
  const int k = newton_loop(
      theta, c.tol, c.max_iter, c.verbose, line_start, line_middle,
      [&](const Coefs& th) {
        eta = th.alpha;
        if (X.cols() > 0) eta.noalias() += X * th.beta;
        model.compute(eta, w, z);
      },
      [&](const Coefs& th) {
        Coefs next = th;  // the previous iterate warm-starts an iterative solve
        step(lambda, w, z, next.alpha, next.beta);
        return next;
      },
      [](const Coefs& now, const Coefs& before) {
        return std::make_pair(
            std::sqrt((now.alpha - before.alpha).squaredNorm() +
                      (now.beta - before.beta).squaredNorm()),
            std::sqrt(before.alpha.squaredNorm() + before.beta.squaredNorm()));
      },
      [&]() { return model.value(eta); }, [&]() { return model.stop(); });
  alpha.swap(theta.alpha);
  beta.swap(theta.beta);
  return k;
}

// ===========================================================================
// Effective degrees of freedom of a fit: the trace of its hat matrix,
//   df = tr(A^-1 W) + tr(G^-1 R' W R),  A = W + lambda L,
// with U = A^-1 W X, R = X - U and G = X' W X - (W X)' U (the covariates'
// system after the intercepts are eliminated). The first trace is exact (one
// solve per weighted node) when there are at most `df_exact_max` weighted
// nodes, and otherwise Hutchinson's estimate: the mean of b' A^-1 b over
// `df_probes` probes b = W^1/2 z with independent random signs z, drawn from
// a generator seeded with `df_seed`, so that the estimate is reproducible.
// The probes' solves stop at a relative residual of 1e-6 with the conjugate
// gradient, far below the estimate's own error (its relative standard error
// is about sqrt(2 / (df probes)), a percent or so), for a fraction of the
// iterations. The second trace is exact (p solves).

struct DfControls {
  int probes = 20;
  int exact_max = 1000;
  unsigned seed = 1;
};

double effective_df(PenalisedSystem& sys, const MapMat& X, double lambda, const Vec& w,
                    const DfControls& dc, double cg_tol) {
  const Eigen::Index n = w.size(), p = X.cols();
  sys.set(lambda, w);
  std::vector<int> weighted;
  for (Eigen::Index i = 0; i < n; ++i)
    if (w[i] > 0) weighted.push_back(static_cast<int>(i));
  const Vec root = w.cwiseMax(0.0).cwiseSqrt();
  double trace = 0.0;
  Vec b = Vec::Zero(n), x = Vec::Zero(n);
  if (static_cast<int>(weighted.size()) <= dc.exact_max) {
    for (const int i : weighted) {
      Rcpp::checkUserInterrupt();
      b.setZero();
      b[i] = root[i];
      x.setZero();
      sys.solve(b, x);
      trace += root[i] * x[i];
    }
  } else {
    // the generator's output is fixed by the standard, so are the signs
    std::mt19937 gen(dc.seed);
    sys.set_cg_tolerance(std::max(1e-6, cg_tol));
    for (int r = 0; r < dc.probes; ++r) {
      Rcpp::checkUserInterrupt();
      b.setZero();
      for (const int i : weighted) b[i] = (gen() >> 31) ? root[i] : -root[i];
      x.setZero();
      sys.solve(b, x);
      trace += b.dot(x);
    }
    trace /= dc.probes;
    sys.set_cg_tolerance(cg_tol);
  }
  if (p == 0) return trace;
  const Mat WX = w.asDiagonal() * X;
  Mat U(n, p);
  for (Eigen::Index j = 0; j < p; ++j) {
    Vec u = Vec::Zero(n);
    sys.solve(WX.col(j), u);
    U.col(j) = u;
  }
  const Mat R = X - U;
  Mat G = X.transpose() * WX - WX.transpose() * U;
  G = 0.5 * (G + G.transpose()).eval();
  const Mat RWR = R.transpose() * (w.asDiagonal() * R);
  return trace + G.ldlt().solve(RWR).trace();
}

// ===========================================================================
// A fitting session: the penalty with its symbolic analysis (or CG set-up),
// the model terms with the times sorted once, and the data, kept together
// so that a fit can be resumed from any coefficients (the Cox extrapolation
// runs the core in short bursts) without analysing the penalty again.

class Session {
 public:
  Session(const std::string& family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP delta,
          SEXP control)
      : family_(checked_family(family)),
        X_(as_design(X)),
        Xm_(X_.data(), X_.rows(), X_.cols()),
        c_(read_controls(control, static_cast<int>(X_.rows()))),
        y_(as_vector(y, X_.rows(), "y")),
        observed_(read_observed(control, X_.rows())),
        L_(read_penalty(L, static_cast<int>(X_.rows()))),
        sys_(L_, c_),
        step_(sys_, Xm_),
        bern_{y_, observed_, Vec()} {
    const Eigen::Index n = X_.rows();
    if (family_ == "gaussian") {
      w_ = Rf_isNull(weights) ? Vec(Vec::Ones(n)) : as_vector(weights, n, "weights");
      for (Eigen::Index i = 0; i < n; ++i) {
        if (!(w_[i] >= 0) || !std::isfinite(w_[i])) fail("`weights` must be finite and non-negative");
        if (!observed_[i]) w_[i] = 0.0;
      }
    }
    if (family_ == "cox") {
      delta_ = as_vector(delta, n, "delta");
      cox_.reset(new CoxModel(y_, delta_, observed_));
      SEXP exact = list_element(control, "exact_working_response");
      cox_->exact = !Rf_isNull(exact) && Rf_asLogical(exact) == TRUE;
    }
    dc_.probes = static_cast<int>(control_real(control, "df_probes", 20));
    if (dc_.probes < 1) fail("control `df_probes` must be at least 1");
    dc_.exact_max = static_cast<int>(std::min<double>(control_real(control, "df_exact_max", 1000),
                                                      std::numeric_limits<int>::max()));
    dc_.seed = static_cast<unsigned>(control_real(control, "df_seed", 1));
  }

  int n() const { return static_cast<int>(X_.rows()); }
  int p() const { return static_cast<int>(X_.cols()); }
  const PenalisedSystem& system() const { return sys_; }

  // Fit at lambda from (alpha, beta), at most max_iter Newton steps; returns
  // the number of steps.
  int fit(double lambda, int max_iter, Vec& alpha, Vec& beta) {
    if (!(lambda >= 0) || !std::isfinite(lambda))
      fail("`lambda` must be finite and non-negative: a negative penalty makes the system "
           "indefinite");
    Controls c = c_;
    c.max_iter = max_iter;
    if (family_ == "gaussian") {
      Rcpp::checkUserInterrupt();
      step_(lambda, w_, y_, alpha, beta);
      return 1;
    }
    Vec w;
    if (family_ == "binomial")
      return newton_fit(bern_, step_, Xm_, lambda, c, "Finish iteration ", " with loglikelihood ",
                        alpha, beta, w);
    return newton_fit(*cox_, step_, Xm_, lambda, c, "Begin iteration ",
                      " with partial loglikelihood ", alpha, beta, w);
  }
  int fit(double lambda, Vec& alpha, Vec& beta) { return fit(lambda, c_.max_iter, alpha, beta); }

  // Degrees of freedom at (alpha, beta), with the working weights there (for
  // Cox the diagonal of the Hessian of the partial likelihood).
  double df(double lambda, const Vec& alpha, const Vec& beta) {
    if (family_ == "gaussian") return effective_df(sys_, Xm_, lambda, w_, dc_, c_.cg_tol);
    Vec eta = alpha, w(alpha.size()), z(alpha.size());
    if (Xm_.cols() > 0) eta.noalias() += Xm_ * beta;
    if (family_ == "binomial") bern_.compute(eta, w, z);
    else cox_->compute(eta, w, z);
    return effective_df(sys_, Xm_, lambda, w, dc_, c_.cg_tol);
  }

 private:
  static std::string checked_family(const std::string& f) {
    if (f != "gaussian" && f != "binomial" && f != "cox")
      fail("`family` must be \"gaussian\", \"binomial\" or \"cox\"");
    return f;
  }
  static Mat as_design(SEXP X) {
    if (!Rf_isReal(X) || !Rf_isMatrix(X)) fail("`X` must be a double matrix");
    const int n = Rf_nrows(X), p = Rf_ncols(X);
    if (n < 1) fail("the network needs at least one node");
    return MapMat(REAL(X), n, p);
  }
  // control$observed: which nodes carry an observation (all when absent).
  static std::vector<char> read_observed(SEXP control, Eigen::Index n) {
    SEXP o = list_element(control, "observed");
    std::vector<char> out(n, 1);
    if (Rf_isNull(o)) return out;
    if (!Rf_isLogical(o) || Rf_xlength(o) != n) {
      std::ostringstream msg;
      msg << "control `observed` must be a logical vector of length " << n;
      fail(msg.str());
    }
    for (Eigen::Index i = 0; i < n; ++i) {
      if (LOGICAL(o)[i] == NA_LOGICAL) fail("control `observed` must not be NA");
      out[i] = LOGICAL(o)[i] != 0;
    }
    return out;
  }

  const std::string family_;
  const Mat X_;
  const MapMat Xm_;
  const Controls c_;
  const Vec y_;
  const std::vector<char> observed_;
  const SpMat L_;
  PenalisedSystem sys_;
  LeastSquaresStep step_;
  Vec w_, delta_;
  std::unique_ptr<CoxModel> cox_;
  BernoulliTerms bern_;
  DfControls dc_;
};

// Starting coefficients: theta_init (alpha then beta), or zero when NULL.
void initial_theta(SEXP theta_init, int n, int p, Vec& alpha, Vec& beta) {
  alpha = Vec::Zero(n);
  beta = Vec::Zero(p);
  if (!Rf_isNull(theta_init)) {
    const Vec t = as_vector(theta_init, static_cast<R_xlen_t>(n) + p, "theta_init");
    alpha = t.head(n);
    beta = t.tail(p);
  }
}

std::string family_name(SEXP family) {
  if (!Rf_isString(family) || Rf_xlength(family) != 1 || STRING_ELT(family, 0) == NA_STRING)
    fail("`family` must be \"gaussian\", \"binomial\" or \"cox\"");
  return CHAR(STRING_ELT(family, 0));
}

// Sessions carry this tag, so that no other external pointer is taken for one.
SEXP session_tag() { return Rf_install("lomvara_sparse_session"); }

Session& session_of(SEXP session) {
  if (TYPEOF(session) != EXTPTRSXP || R_ExternalPtrTag(session) != session_tag() ||
      R_ExternalPtrAddr(session) == nullptr)
    fail("`session` is not a live sparse-engine session");
  return *static_cast<Session*>(R_ExternalPtrAddr(session));
}

}  // namespace

// ===========================================================================
// Entry points

SEXP sparse_fit(SEXP family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP delta, SEXP lambda,
                SEXP theta_init, SEXP control) {
  const std::string fam = family_name(family);
  if (!Rf_isReal(lambda) || Rf_xlength(lambda) < 1) fail("`lambda` must be a double vector");
  const R_xlen_t K = Rf_xlength(lambda);
  for (R_xlen_t k = 0; k < K; ++k)
    if (!(REAL(lambda)[k] >= 0) || !std::isfinite(REAL(lambda)[k]))
      fail("`lambda` must be finite and non-negative: a negative penalty makes the system "
           "indefinite");
  SEXP want_df = list_element(control, "df");
  const bool with_df = !Rf_isNull(want_df) && Rf_asLogical(want_df) == TRUE;

  Session session(fam, X, L, y, weights, delta, control);
  const int n = session.n(), p = session.p();
  Vec alpha, beta;
  initial_theta(theta_init, n, p, alpha, beta);

  Rcpp::NumericMatrix A_out(n, static_cast<int>(K));
  Rcpp::NumericMatrix B_out(p, static_cast<int>(K));
  Rcpp::IntegerVector it_out(K);
  Rcpp::NumericVector df_out(K, NA_REAL);
  for (R_xlen_t k = 0; k < K; ++k) {
    const double lam = REAL(lambda)[k];
    it_out[k] = session.fit(lam, alpha, beta);
    std::copy(alpha.data(), alpha.data() + n, A_out.begin() + k * static_cast<R_xlen_t>(n));
    std::copy(beta.data(), beta.data() + p, B_out.begin() + k * static_cast<R_xlen_t>(p));
    if (with_df) df_out[k] = session.df(lam, alpha, beta);
  }

  const PenalisedSystem& sys = session.system();
  return Rcpp::List::create(
      Rcpp::Named("alpha") = A_out, Rcpp::Named("beta") = B_out,
      Rcpp::Named("iterations") = it_out, Rcpp::Named("solver") = sys.solver(),
      Rcpp::Named("factor_nnz") = sys.factor_nnz(),
      Rcpp::Named("cg_iterations") = static_cast<double>(sys.cg_iterations()),
      Rcpp::Named("df") = df_out);
}

SEXP sparse_session(SEXP family, SEXP X, SEXP L, SEXP y, SEXP weights, SEXP delta,
                    SEXP control) {
  Rcpp::XPtr<Session> ptr(
      new Session(family_name(family), X, L, y, weights, delta, control), true, session_tag());
  return ptr;
}

SEXP sparse_session_fit(SEXP session, SEXP lambda, SEXP theta_init, SEXP max_iter) {
  Session& s = session_of(session);
  const int cap = iteration_cap(Rf_asReal(max_iter));
  Vec alpha, beta;
  initial_theta(theta_init, s.n(), s.p(), alpha, beta);
  const int iters = s.fit(Rf_asReal(lambda), cap, alpha, beta);
  return Rcpp::List::create(Rcpp::Named("alpha") = Rcpp::NumericVector(alpha.data(), alpha.data() + s.n()),
                            Rcpp::Named("beta") = Rcpp::NumericVector(beta.data(), beta.data() + s.p()),
                            Rcpp::Named("iterations") = iters);
}

SEXP sparse_session_df(SEXP session, SEXP lambda, SEXP theta) {
  Session& s = session_of(session);
  Vec alpha, beta;
  initial_theta(theta, s.n(), s.p(), alpha, beta);
  return Rcpp::wrap(s.df(Rf_asReal(lambda), alpha, beta));
}

SEXP sparse_analyse(SEXP L, SEXP max_factor_nnz, SEXP max_factor_flops) {
  // The limits are read first: Rf_asReal() signals an R error on a raw
  // vector, which would unwind past the penalty's destructor.
  for (SEXP x : {max_factor_nnz, max_factor_flops})
    if (!(Rf_isReal(x) || Rf_isInteger(x) || Rf_isLogical(x)) || Rf_xlength(x) != 1)
      fail("`max_factor_nnz` and `max_factor_flops` must be one number each");
  Controls c;
  c.solver = "auto";
  c.max_factor_nnz = Rf_asReal(max_factor_nnz);
  c.max_factor_flops = Rf_asReal(max_factor_flops);
  check_dgc(L);
  SEXP dim = R_do_slot(L, Rf_install("Dim"));
  const int n = INTEGER(dim)[0];
  const SpMat Lsym = read_penalty(L, n);
  const SolverChoice choice = choose_solver(Lsym, c);
  return Rcpp::List::create(
      Rcpp::Named("solver") = choice.solver,
      Rcpp::Named("factor_nnz") = choice.symbolic.complete || choice.sampled
                                      ? choice.symbolic.factor_nnz : NA_REAL,
      Rcpp::Named("factor_flops") = choice.symbolic.factor_flops,
      Rcpp::Named("sampled") = choice.sampled,
      Rcpp::Named("system_nnz") = static_cast<double>(Lsym.nonZeros()));
}

SEXP sparse_cox_terms(SEXP eta, SEXP time, SEXP delta) {
  const R_xlen_t n = Rf_xlength(eta);
  const Vec e = as_vector(eta, n, "eta"), t = as_vector(time, n, "time"),
            d = as_vector(delta, n, "delta");
  const std::vector<char> observed(n, 1);
  CoxTerms terms(t, d, observed);
  Vec grad(n), hess(n), z(n);
  terms.compute(e, grad, hess, z);
  const double pll = terms.value(e);
  Rcpp::NumericVector g(n), h(n), zz(n);
  std::copy(grad.data(), grad.data() + n, g.begin());
  std::copy(hess.data(), hess.data() + n, h.begin());
  std::copy(z.data(), z.data() + n, zz.begin());
  return Rcpp::List::create(Rcpp::Named("grad") = g, Rcpp::Named("hess") = h,
                            Rcpp::Named("z") = zz, Rcpp::Named("pll") = pll);
}
