// sparse-selinv.h: inverse-related quantities of the sparse engine's system
// A = W + lambda L (+ a diagonal ridge), symmetric positive definite:
//
//   * the selected inverse: the entries of A^-1 on the pattern of the sparse
//     factor (L + L' + diagonal), by Takahashi's recurrence over the LDL'
//     factor, at about the cost of one factorisation;
//   * log det A from the same factor;
//   * exact degrees of freedom of a penalised least-squares fit from it;
//   * for systems too large to factorise: a stochastic Lanczos quadrature
//     estimate of log det A and a probe estimate of diag(A^-1), each with its
//     standard error.
//
// Eigen types only: no R type appears here, and nothing here calls R. Long
// loops call an `Interrupt` callback between units of work, always on the
// calling thread; the R entry point passes one that checks for a user
// interrupt (and throws to abandon the computation), others may pass none.
// Include this header after lomvara.h in a unit that also uses R.

#ifndef LOMVARA_SPARSE_SELINV_H
#define LOMVARA_SPARSE_SELINV_H

// Eigen with its scalar code paths, as in the rest of the sparse engine (see
// sparse.h): every unit must see Eigen's types with the same layout.
#ifndef EIGEN_DONT_VECTORIZE
#define EIGEN_DONT_VECTORIZE 1
#endif
// Eigen's run-time assertions stay off even in a build without NDEBUG: the
// engine checks its inputs itself, and a failed assertion would only abort
// the R process.
#ifndef EIGEN_NO_DEBUG
#define EIGEN_NO_DEBUG 1
#endif
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <functional>
#include <random>
#include <vector>

namespace lomvara {
namespace selinv {

using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;
using Perm = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;

// Called between units of work of the long loops; it may throw to abandon
// the computation (every routine here is exception safe). Empty: never called.
using Interrupt = std::function<void()>;

// Solves A x = b; x holds a starting guess (or is empty) on entry.
using Solver = std::function<void(const Vec& b, Vec& x)>;

// A factor P A P' = L D L' in compressed-column arrays, as Eigen's
// SimplicialLDLT stores it: L unit lower triangular with its strictly lower
// part in (colptr, rowind, values) -- n + 1 column pointers from 0, the row
// indices of every column increasing and greater than the column -- and the
// n pivots in d. perm[i] is the position of node i in the factored order
// (Eigen's P.indices() for P A P'); nullptr means the identity. The view
// does not own the arrays.
struct FactorView {
  int n = 0;
  const int* colptr = nullptr;
  const int* rowind = nullptr;
  const double* values = nullptr;
  const double* d = nullptr;
  const int* perm = nullptr;
};

// The view of an Eigen factor: L = ldlt.matrixL().nestedExpression() (the
// strictly lower part, compressed; a reference into the factorisation), D a
// vector holding ldlt.vectorD() (which returns a copy: keep it in a variable,
// never pass the temporary), and P the permutation applied before the
// factorisation (size 0 for none). The objects must outlive the view.
FactorView factor_view(const SpMat& L, const Vec& D, const Perm& P);

// Throws std::invalid_argument unless the view is well formed (pointer
// ranges, sorted rows below the diagonal, perm a permutation) and every
// pivot is finite and positive. Every routine below checks its view so.
void check_factor(const FactorView& f);

// A^-1 on the pattern of the factor. In the factored order, `lower` holds the
// strictly lower entries of (P A P')^-1 with the pattern of L and `pivots`
// its diagonal; perm is kept to answer in the node order.
class SelectedInverse {
 public:
  SelectedInverse() = default;
  int size() const { return static_cast<int>(pivots.size()); }
  // diag(A^-1) in the node order.
  Vec diagonal() const;
  // [A^-1]_ij for nodes i, j whose entry lies on the pattern (always for
  // i == j and for the entries of A); std::invalid_argument otherwise.
  double entry(int i, int j) const;
  // The selected entries in the node order, both triangles, as a compressed
  // symmetric matrix.
  SpMat in_node_order() const;
  // tr(A^-1 B) for a symmetric B in the node order (both triangles stored)
  // whose entries lie on the pattern, e.g. B = L for the derivative of
  // log det A in lambda; std::invalid_argument when an entry of B does not.
  double trace_product(const SpMat& B) const;

  SpMat lower;
  Vec pivots;
  std::vector<int> perm;  // empty: the identity

 private:
  int position(int node) const { return perm.empty() ? node : perm[node]; }
};

// Takahashi's recurrence backwards over the columns of the factor:
//   Z(i, j) = -sum_k Z(i, k) L(k, j),  Z(j, j) = 1 / d_j - sum_k L(k, j) Z(k, j),
// k and i over the rows of column j of L, which form a clique of the filled
// pattern, so every Z(i, k) needed is on the pattern and already known.
SelectedInverse selected_inverse(const FactorView& f, const Interrupt& interrupt = Interrupt());

// log det A = sum log d.
double log_determinant(const FactorView& f);

// x = A^-1 b through the factor (node order in and out).
Vec factor_solve(const FactorView& f, const Vec& b);

// Degrees of freedom (trace of the hat matrix) of the weighted penalised
// least-squares fit of node intercepts alpha and covariate effects beta,
//   minimise (z - alpha - X beta)' W (z - alpha - X beta) + alpha' (A - W) alpha,
//   df = tr(A^-1 W) + tr(G^-1 R' W R),
// with U = A^-1 W X, R = X - U and G = X' W X - (W X)' U; tr(A^-1 W) is
// sum_i w_i [A^-1]_ii from the selected inverse, the second term takes p
// solves with the factor. w: weights (without any ridge), n; X: n x p, p may
// be 0. std::invalid_argument when G is singular (covariates that the
// intercepts absorb).
double exact_effective_df(const FactorView& f, const SelectedInverse& z, const Vec& w,
                          const Eigen::Ref<const Mat>& X);

// The Rademacher probes of both estimators: probe r is n signs drawn in node
// order from std::mt19937(seed), a sign being the top bit of one draw, probe
// after probe; the same seed gives the same probes everywhere.
class RademacherProbes {
 public:
  explicit RademacherProbes(unsigned seed) : gen_(seed) {}
  void next(Vec& z);  // z keeps its size; each entry becomes +1 or -1
 private:
  std::mt19937 gen_;  // its output is fixed by the standard, so are the signs
};

// Stochastic Lanczos quadrature for log det A. A: symmetric positive
// definite, both triangles stored, positive diagonal d. On the Jacobi-scaled
// S = D^-1/2 A D^-1/2 (better conditioned, unit diagonal),
//   log det A = sum log d + tr(log S),  tr(log S) ~ mean_r z_r' log(S) z_r,
// each quadratic form from `steps` Lanczos steps started at z_r / sqrt(n)
// (Gauss quadrature: n sum_k tau_k^2 log theta_k over the Ritz pairs of the
// tridiagonal matrix; the three-term recurrence without reorthogonalisation,
// which keeps the quadrature accurate at O(n) memory). A breakdown (an
// invariant subspace found) ends a probe's recurrence early, exactly.
struct LogdetEstimate {
  double logdet = 0;     // the estimate
  double std_error = 0;  // standard error over the probes: sd / sqrt(probes)
  // Mean over the probes of |Q_m - Q_(m-1)|, the change of a quadratic form
  // in the last Lanczos step: a gauge of the truncation error, which the
  // standard error does not include.
  double lanczos_change = 0;
  int probes = 0;
  int steps = 0;         // the largest number of steps a probe took
};
LogdetEstimate slq_logdet(const SpMat& A, int probes, int steps, unsigned seed,
                          const Interrupt& interrupt = Interrupt());

// Probe (Hutchinson-type) estimate of diag(A^-1): the mean over the probes of
// z_r .* (A^-1 z_r), with per-node standard errors sd / sqrt(probes) of the
// products; the entry of node i has variance sum_(j != i) [A^-1]_ij^2 per
// probe. `solve` solves with A (any solver: the conjugate gradient on systems
// too large to factorise).
struct DiagonalEstimate {
  Vec diag;
  Vec std_error;
  int probes = 0;
};
DiagonalEstimate probe_inverse_diagonal(int n, const Solver& solve, int probes, unsigned seed,
                                        const Interrupt& interrupt = Interrupt());

}  // namespace selinv
}  // namespace lomvara

#endif
