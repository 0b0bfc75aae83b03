// sparse-selinv.cpp: the selected inverse, log-determinants and exact degrees
// of freedom of the sparse engine's system (declared in sparse-selinv.h), and
// sparse_selinv(), the entry point that computes them for a penalty, weights
// and lambda given from R.

#include "lomvara.h"

#include "sparse-selinv.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lomvara {
namespace selinv {

namespace {

// Bad input leaves through a C++ exception, not an R error, so the Eigen objects of the callers
// are destroyed on the way out.
[[noreturn]] void fail(const std::string& msg) { throw std::invalid_argument(msg); }

// Work (multiply-adds) between two calls of the interrupt callback.
constexpr double interrupt_work = 1 << 22;

}  // namespace

// Borrows the arrays of L, D and P without copying them, so all three must outlive the view. An
// empty permutation gives a null perm, which the functions below read as the identity. The
// contents are not examined here; check_factor() does that.
FactorView factor_view(const SpMat& L, const Vec& D, const Perm& P) {
  // Column j is read as colptr[j] up to colptr[j + 1], which bounds the entries exactly only in
  // compressed storage.
  if (!L.isCompressed()) fail("the factor must be compressed");
  if (L.rows() != L.cols() || D.size() != L.cols() || (P.size() != 0 && P.size() != L.cols()))
    fail("the factor, its pivots and its permutation must have one size");
  FactorView f;
  f.n = static_cast<int>(L.cols());
  f.colptr = L.outerIndexPtr();
  f.rowind = L.innerIndexPtr();
  f.values = L.valuePtr();
  f.d = D.data();
  f.perm = P.size() ? P.indices().data() : nullptr;
  return f;
}

// The kernels below index by the factor without bounds tests, so each public one runs this first.
// It asks for a strictly lower triangle with rows increasing in each column: the unit diagonal is
// implied, never stored, and the increasing order is what the binary search in entry() and the
// early stop in selected_inverse() depend on.
void check_factor(const FactorView& f) {
  const char* bad = "the factor is malformed";
  if (f.n < 0 || !f.colptr || (f.n > 0 && !f.d)) fail(bad);
  if (f.colptr[0] != 0) fail(bad);
  for (int j = 0; j < f.n; ++j) {
    if (f.colptr[j + 1] < f.colptr[j]) fail(bad);
    for (int p = f.colptr[j]; p < f.colptr[j + 1]; ++p)
      if (f.rowind[p] <= j || f.rowind[p] >= f.n || (p > f.colptr[j] && f.rowind[p] <= f.rowind[p - 1]))
        fail(bad);
  }
  if (f.colptr[f.n] > 0 && (!f.rowind || !f.values)) fail(bad);
  // n values in range without a repeat make a permutation, so no separate test for missing
  // positions is needed.
  if (f.perm) {
    std::vector<char> seen(f.n, 0);
    for (int i = 0; i < f.n; ++i) {
      if (f.perm[i] < 0 || f.perm[i] >= f.n || seen[f.perm[i]]) fail(bad);
      seen[f.perm[i]] = 1;
    }
  }
  // Written as a negated comparison so that a NaN pivot fails too.
  for (int j = 0; j < f.n; ++j)
    if (!(f.d[j] > 0) || !std::isfinite(f.d[j]))
      fail("the factor has a pivot that is not positive and finite: the system is not positive "
           "definite");
}

// ---------------------------------------------------------------------------
// Selected inverse

Vec SelectedInverse::diagonal() const {
  const int n = size();
  Vec out(n);
  // pivots is in factor order while the result is in node order; position() translates between the
  // two.
  for (int i = 0; i < n; ++i) out[i] = pivots[position(i)];
  return out;
}

// Takes node indices, in either order. Off the pattern it fails instead of returning zero, because
// the inverse is generally dense: an entry outside the pattern is uncomputed, not null.
double SelectedInverse::entry(int i, int j) const {
  const int n = size();
  if (i < 0 || j < 0 || i >= n || j >= n) fail("node index out of range");
  const int a = position(i), b = position(j);
  if (a == b) return pivots[a];
  // Just the strict lower triangle is stored, so by symmetry the larger position serves as the row
  // and the smaller as the column.
  const int col = std::min(a, b), row = std::max(a, b);
  const int* first = lower.innerIndexPtr() + lower.outerIndexPtr()[col];
  const int* last = lower.innerIndexPtr() + lower.outerIndexPtr()[col + 1];
  const int* hit = std::lower_bound(first, last, row);
  if (hit == last || *hit != row) fail("the entry is not on the pattern of the selected inverse");
  return lower.valuePtr()[hit - lower.innerIndexPtr()];
}

// Rebuilds the lower triangle with its diagonal, then expands it to both triangles while undoing
// the permutation, so that the result is indexed by node.
SpMat SelectedInverse::in_node_order() const {
  const int n = size();
  SpMat Z = lower;
  SpMat D(n, n);
  // One reserved slot per column lets the inserts below go in without moving what is already
  // stored.
  D.reserve(Eigen::VectorXi::Constant(n, 1));
  for (int j = 0; j < n; ++j) D.insert(j, j) = pivots[j];
  Z += D;
  SpMat out(n, n);
  if (perm.empty()) {
    out = Z.selfadjointView<Eigen::Lower>();
  } else {
    Perm P(n);
    std::copy(perm.begin(), perm.end(), P.indices().data());
    // Z = P A^-1 P', so A^-1 = P' Z P
    out = Z.selfadjointView<Eigen::Lower>().twistedBy(P.inverse());
  }
  out.makeCompressed();
  return out;
}

// For symmetric A^-1, tr(B A^-1) is the sum of b_ij times the inverse's entry (i, j), so the
// entries on the pattern of B suffice. A stored zero of B is skipped and may lie off the pattern;
// a non-zero there makes entry() fail.
double SelectedInverse::trace_product(const SpMat& B) const {
  const int n = size();
  if (B.rows() != n || B.cols() != n) fail("the matrix must have the size of the system");
  double sum = 0.0;
  for (int j = 0; j < n; ++j)
    for (SpMat::InnerIterator it(B, j); it; ++it)
      if (it.value() != 0) sum += it.value() * entry(static_cast<int>(it.index()), j);
  return sum;
}

// Takahashi's recursion on A = L D L', from the last column to the first: with J the rows of
// column j, Z(J, j) = -Z(J, J) L(J, j) and Z(j, j) = 1/d_j - L(J, j)' Z(J, j). For A = [2 1; 1 2]
// the factor has d = (2, 1.5) and l = 0.5: column 1 gives Z = 1/1.5 = 0.667, then column 0 gives y
// = 0.333, the entry -0.333 and the diagonal 0.5 + 0.5 * 0.333 = 0.667.
SelectedInverse selected_inverse(const FactorView& f, const Interrupt& interrupt) {
  check_factor(f);
  const int n = f.n;
  const int* Lp = f.colptr;
  const int* Li = f.rowind;
  const double* Lx = f.values;
  const int nnz = Lp[n];

  SelectedInverse z;
  z.lower.resize(n, n);
  // Z takes over the pattern of the factor unchanged, so position q means the same entry in Li, Lx
  // and Zx.
  z.lower.resizeNonZeros(nnz);
  std::copy(Lp, Lp + n + 1, z.lower.outerIndexPtr());
  if (nnz > 0) std::copy(Li, Li + nnz, z.lower.innerIndexPtr());
  double* Zx = z.lower.valuePtr();
  z.pivots.resize(n);
  double* Zd = z.pivots.data();
  // An empty perm stands for the natural order, as the null pointer does in the view.
  if (f.perm) z.perm.assign(f.perm, f.perm + n);

  // y[a] = sum_b Z(J[a], J[b]) L(J[b], j) over the rows J of column j;
  // slot[r] is the position in J of row r while column j is processed.
  std::vector<double> y;
  std::vector<int> slot(n, -1);
  double work = 0.0;
  // Column j reads Z in columns k > j alone, so going downwards guarantees that they are finished.
  for (int j = n - 1; j >= 0; --j) {
    const int p0 = Lp[j], m = Lp[j + 1] - Lp[j];
    const int* J = Li + p0;
    const double* l = Lx + p0;
    y.assign(m, 0.0);
    for (int a = 0; a < m; ++a) slot[J[a]] = a;
    const int last = m > 0 ? J[m - 1] : -1;
    for (int b = 0; b < m; ++b) {
      const int k = J[b];
      const double lb = l[b];
      // The product with the symmetric block Z(J, J) visits each stored entry once and uses it
      // twice. This is the diagonal term; the loop below adds Z(a, b) l_b to y[a] and, as the
      // mirrored entry, Z(a, b) l_a to y[b].
      double yb = Zd[k] * lb;
      // Column k of Z holds Z(J[a], k) for every a > b: the rows of column j
      // below k are rows of column k (they form a clique of the filled
      // pattern). Its rows past the last row of column j are not needed.
      const int q1 = Lp[k + 1];
      int q = Lp[k];
      for (; q < q1 && Li[q] <= last; ++q) {
        const int a = slot[Li[q]];
        // Column k may have rows that column j lacks; they take no part in this product.
        if (a < 0) continue;
        const double zv = Zx[q];
        y[a] += zv * lb;
        yb += zv * l[a];
      }
      // Added, not assigned: earlier columns b of this loop have already put their share into
      // y[b].
      y[b] += yb;
      // The extra one counts the diagonal term, so a column whose scan ends at once still adds to
      // the work.
      work += q - Lp[k] + 1;
    }
    // Since Z(J, j) = -y, subtracting L(J, j)' Z(J, j) becomes adding l[a] * y[a].
    double d = 1.0 / f.d[j];
    for (int a = 0; a < m; ++a) {
      Zx[p0 + a] = -y[a];
      d += l[a] * y[a];
      // Resetting just the touched slots restores the all -1 state for the next column at a cost
      // of m, not n.
      slot[J[a]] = -1;
    }
    Zd[j] = d;
    // Tested between columns, so the interval is a lower bound: one heavy column can exceed it
    // before the callback runs. An empty callback is allowed.
    if (work > interrupt_work) {
      work = 0.0;
      if (interrupt) interrupt();
    }
  }
  return z;
}

// L has a unit diagonal and a symmetric permutation leaves the determinant unchanged, so the
// pivots carry all of it. Adding logs avoids the overflow or underflow that their product could
// meet on a large system. An empty system gives 0.
double log_determinant(const FactorView& f) {
  check_factor(f);
  double sum = 0.0;
  for (int j = 0; j < f.n; ++j) sum += std::log(f.d[j]);
  return sum;
}

namespace {

// factor_solve() on a view already checked.
Vec solve_checked(const FactorView& f, const Vec& b) {
  const int n = f.n;
  if (b.size() != n) fail("the right-hand side must have one entry per node");
  Vec x(n);
  // perm[i] is the position of node i in the factor, so this scatters b into factor order; the
  // gather at the end uses the same index to come back.
  for (int i = 0; i < n; ++i) x[f.perm ? f.perm[i] : i] = b[i];
  // Forward substitution by columns: x[j] is final when column j is reached, since the updates to
  // it came from columns before j.
  for (int j = 0; j < n; ++j)
    for (int p = f.colptr[j]; p < f.colptr[j + 1]; ++p) x[f.rowind[p]] -= f.values[p] * x[j];
  for (int j = 0; j < n; ++j) x[j] /= f.d[j];
  // Backward substitution with L': column j of L is row j of L', and the entries of x it reads lie
  // below j and are already final.
  for (int j = n - 1; j >= 0; --j)
    for (int p = f.colptr[j]; p < f.colptr[j + 1]; ++p) x[j] -= f.values[p] * x[f.rowind[p]];
  Vec out(n);
  for (int i = 0; i < n; ++i) out[i] = x[f.perm ? f.perm[i] : i];
  return out;
}

}  // namespace

// Checks the factor on every call; a caller with many right-hand sides checks once and uses
// solve_checked(), as exact_effective_df() does.
Vec factor_solve(const FactorView& f, const Vec& b) {
  check_factor(f);
  return solve_checked(f, b);
}

// The trace of the hat matrix of a fit with node intercepts and covariates X. The intercepts give
// tr(A^-1 W) = sum of w_i z_ii; for one node with weight 3 and ridge 1, A = 4 and the sum is 0.75.
// Covariates add tr(G^-1 R' W R), where U = A^-1 W X, R = X - U and G is the Schur complement of A
// in the joint system. z must come from the same factor f.
double exact_effective_df(const FactorView& f, const SelectedInverse& z, const Vec& w,
                          const Eigen::Ref<const Mat>& X) {
  check_factor(f);
  const int n = f.n;
  if (z.size() != n || w.size() != n || X.rows() != n)
    fail("the weights, the covariates and the selected inverse must have one row per node");
  // diagonal() returns node order, the order of w and of the rows of X.
  const Vec diag = z.diagonal();
  double trace = 0.0;
  for (int i = 0; i < n; ++i) trace += w[i] * diag[i];
  const Eigen::Index p = X.cols();
  if (p == 0) return trace;
  const Mat WX = w.asDiagonal() * X;
  Mat U(n, p);
  for (Eigen::Index j = 0; j < p; ++j) U.col(j) = solve_checked(f, WX.col(j));
  const Mat R = X - U;
  // G = X' W X - X' W A^-1 W X, what is left of the covariates' information once the intercepts
  // are accounted for. If A has no ridge, a covariate constant over the network has L x = 0, hence
  // A x = W x, U = X and, in exact arithmetic, G = 0.
  Mat G = X.transpose() * WX - WX.transpose() * U;
  // Removes the asymmetry that rounding leaves in the two products. The eval() is needed because G
  // is overwritten while its own transpose is being read.
  G = 0.5 * (G + G.transpose()).eval();
  const Mat RWR = R.transpose() * (w.asDiagonal() * R);
  Eigen::SelfAdjointEigenSolver<Mat> eig(G, Eigen::EigenvaluesOnly);
  const Vec ev = eig.eigenvalues();
  if (!(ev.minCoeff() > 1e-12 * ev.maxCoeff()))
    fail("the covariates cannot be separated from the node intercepts: their system is "
         "singular (a covariate constant on a connected part of the network, collinear "
         "covariates, or no weight left)");
  return trace + G.ldlt().solve(RWR).trace();
}

// ---------------------------------------------------------------------------
// Stochastic estimates

void RademacherProbes::next(Vec& z) {
  // One draw per entry, with the sign taken from the top of the draw. The generator moves on with
  // each call, so the probe vectors depend on the seed, the vector length and the order of the
  // calls.
  for (Eigen::Index i = 0; i < z.size(); ++i) z[i] = (gen_() >> 31) ? 1.0 : -1.0;
}

namespace {

// n sum_k tau_k^2 log theta_k over the eigenpairs of the m x m tridiagonal
// matrix with diagonal alpha and off-diagonal beta.
double lanczos_quadrature(const std::vector<double>& alpha, const std::vector<double>& beta,
                          int m, double n) {
  // A single step has no off-diagonal: the only Ritz value is alpha[0], with weight 1.
  if (m == 1) {
    if (!(alpha[0] > 0)) fail("the system is not positive definite (a Ritz value is not positive)");
    return n * std::log(alpha[0]);
  }
  Vec diag(m), sub(m - 1);
  for (int k = 0; k < m; ++k) diag[k] = alpha[k];
  // beta may be longer than needed, since slq_logdet() also evaluates the rule for m - 1 steps
  // from the same vectors; just its first m - 1 entries are read.
  for (int k = 0; k + 1 < m; ++k) sub[k] = beta[k];
  Eigen::SelfAdjointEigenSolver<Mat> eig;
  eig.computeFromTridiagonal(diag, sub, Eigen::ComputeEigenvectors);
  if (eig.info() != Eigen::Success) fail("the Lanczos tridiagonal eigenproblem did not converge");
  double q = 0.0;
  for (int k = 0; k < m; ++k) {
    // tau is the first component of the eigenvector; the squares of these sum to 1. With alpha =
    // (1, 1), beta = (0.5) and n = 2, theta is 0.5 and 1.5 with weights 0.5 each, so the result is
    // log 0.5 + log 1.5 = log 0.75, about -0.288.
    const double theta = eig.eigenvalues()[k], tau = eig.eigenvectors()(0, k);
    if (!(theta > 0)) fail("the system is not positive definite (a Ritz value is not positive)");
    q += tau * tau * std::log(theta);
  }
  return n * q;
}

// Needs at least one value. For (1, 3) the mean is 2, the squared deviations sum to 2 and the
// standard error is sqrt(2 / 1 / 2) = 1; one value has no spread to measure, so its error is NaN.
double mean_and_se(const std::vector<double>& v, double& se) {
  const double K = static_cast<double>(v.size());
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= K;
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  se = v.size() > 1 ? std::sqrt(ss / (K - 1) / K) : std::numeric_limits<double>::quiet_NaN();
  return mean;
}

}  // namespace

// Stochastic Lanczos quadrature: log det A is the known log-determinant of the diagonal plus
// tr(log S) for the scaled matrix S, and tr(log S) is the mean of z' log(S) z over random sign
// vectors z. Each probe runs Lanczos on S from z and turns the tridiagonal coefficients into one
// such form. A must store both triangles, because S multiplies vectors as an ordinary matrix.
LogdetEstimate slq_logdet(const SpMat& A, int probes, int steps, unsigned seed,
                          const Interrupt& interrupt) {
  const int n = static_cast<int>(A.cols());
  if (A.rows() != n) fail("the system matrix must be square");
  if (probes < 1) fail("the number of probes must be at least 1");
  if (steps < 1) fail("the number of Lanczos steps must be at least 1");
  LogdetEstimate out;
  out.probes = probes;
  if (n == 0) return out;
  // S = D^-1/2 A D^-1/2
  Vec root(n);
  for (int j = 0; j < n; ++j) {
    // coeff() gives 0 for an entry that is not stored, so a missing diagonal is rejected here as
    // well.
    const double a = A.coeff(j, j);
    if (!(a > 0) || !std::isfinite(a))
      fail("the system has a diagonal entry that is not positive and finite: it is not positive "
           "definite");
    root[j] = std::sqrt(a);
  }
  // S has a unit diagonal. For A = [4 1; 1 9] the roots are 2 and 3, the off-diagonal becomes 1/6
  // and log_diag is log 36; det S = 35/36 then brings back det A = 35.
  SpMat S = A;
  for (int j = 0; j < n; ++j)
    for (SpMat::InnerIterator it(S, j); it; ++it) it.valueRef() /= root[it.index()] * root[j];
  double log_diag = 0.0;
  for (int j = 0; j < n; ++j) log_diag += 2.0 * std::log(root[j]);

  // The Krylov space has at most n dimensions, so further steps could add nothing.
  const int m_max = std::min(steps, n);
  RademacherProbes gen(seed);
  Vec z(n), q(n), q_prev(n), v(n);
  std::vector<double> alpha, beta, forms;
  double change = 0.0;
  for (int r = 0; r < probes; ++r) {
    gen.next(z);
    // The entries of z are 1 or -1, so its norm is exactly sqrt(n); the factor n in
    // lanczos_quadrature() undoes this scaling.
    q = z / std::sqrt(static_cast<double>(n));
    q_prev.setZero();
    alpha.clear();
    beta.clear();
    double b_prev = 0.0;
    for (int k = 0; k < m_max; ++k) {
      if (interrupt) interrupt();
      v.noalias() = S * q;
      v -= b_prev * q_prev;
      const double a = q.dot(v);
      v -= a * q;
      alpha.push_back(a);
      const double b = v.norm();
      // A vanishing remainder means that the Krylov space is exhausted and the quadrature is
      // already complete; dividing by b would just magnify rounding. Leaving before beta grows
      // keeps it one shorter than alpha, as the tridiagonal matrix requires.
      if (k + 1 == m_max || !(b > 1e-12 * std::max(1.0, std::abs(a)))) break;
      beta.push_back(b);
      // The swap keeps the current vector as the previous one without a copy; the old buffer is
      // overwritten on the next line.
      q_prev.swap(q);
      q = v / b;
      b_prev = b;
    }
    const int m = static_cast<int>(alpha.size());
    const double form = lanczos_quadrature(alpha, beta, m, n);
    // The effect of the last Lanczos step, a sign of whether more steps are needed. A probe that
    // stopped early counts as zero in the average over all probes.
    if (m > 1 && m == m_max) change += std::abs(form - lanczos_quadrature(alpha, beta, m - 1, n));
    out.steps = std::max(out.steps, m);
    forms.push_back(form);
  }
  double se = 0.0;
  out.logdet = log_diag + mean_and_se(forms, se);
  out.std_error = se;
  out.lanczos_change = change / probes;
  return out;
}

// With independent signs, z_i (A^-1 z)_i has mean (A^-1)_ii, because the products z_i z_j with j
// != i average to zero. The matrix is known here just through solve(z, x), which must leave A^-1 z
// in x.
DiagonalEstimate probe_inverse_diagonal(int n, const Solver& solve, int probes, unsigned seed,
                                        const Interrupt& interrupt) {
  if (n < 0) fail("the number of nodes must not be negative");
  if (probes < 1) fail("the number of probes must be at least 1");
  DiagonalEstimate out;
  out.probes = probes;
  // Welford's running mean and sum of squared deviations, per node
  Vec mean = Vec::Zero(n), ss = Vec::Zero(n);
  RademacherProbes gen(seed);
  Vec z(n), x(n);
  for (int r = 0; r < probes; ++r) {
    if (interrupt) interrupt();
    gen.next(z);
    // The solver may use x as its starting guess, so clearing it keeps one probe's solution from
    // seeding the next.
    x.setZero();
    solve(z, x);
    if (x.size() != n || !x.allFinite()) fail("a probe's solve failed");
    for (int i = 0; i < n; ++i) {
      const double s = z[i] * x[i];
      // For the values 1 and then 3 at a node: the mean goes 1, 2, and ss goes 0, then 2 * (3 - 2)
      // = 2. The second factor must use the updated mean.
      const double delta = s - mean[i];
      mean[i] += delta / (r + 1);
      ss[i] += delta * (s - mean[i]);
    }
  }
  out.diag = mean;
  // The standard error of the mean: the sample variance ss / (K - 1) divided by the K probes.
  if (probes > 1) out.std_error = (ss / (static_cast<double>(probes - 1) * probes)).cwiseSqrt();
  else out.std_error = Vec::Constant(n, std::numeric_limits<double>::quiet_NaN());
  return out;
}

}  // namespace selinv
}  // namespace lomvara

// ===========================================================================
// The entry point. Every R argument is checked and copied before the first
// allocation that an R error could leak: R errors unwind past C++ destructors.

namespace {

using lomvara::selinv::SpMat;
using lomvara::selinv::Vec;
using lomvara::selinv::Mat;
using lomvara::selinv::Perm;

// The fail() above sits in an unnamed namespace inside lomvara::selinv and is not visible from
// here.
[[noreturn]] void fail(const std::string& msg) { throw std::invalid_argument(msg); }

// An absent entry, a list without names and an entry set to NULL all come back as R_NilValue, so
// the readers below treat them alike, as the default. The returned object still belongs to the
// list.
SEXP control_entry(SEXP control, const char* name) {
  if (Rf_isNull(control)) return R_NilValue;
  SEXP names = Rf_getAttrib(control, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(control); ++i)
    if (STRING_ELT(names, i) != NA_STRING && std::string(CHAR(STRING_ELT(names, i))) == name)
      return VECTOR_ELT(control, i);
  return R_NilValue;
}

// Every entry of the control list must be one of the routine's, once: a
// misspelt or unnamed entry would otherwise be ignored.
void check_control_names(SEXP control) {
  // A control newly read in sparse_selinv() must be added here too, or giving it is an error.
  static const char* known[] = {"ridge", "X", "entries", "estimate", "exact", "probes",
                                "lanczos_steps", "seed", "cg_tol", "cg_max_iter"};
  if (Rf_isNull(control) || Rf_xlength(control) == 0) return;
  SEXP names = Rf_getAttrib(control, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) fail("every entry of `control` must be named");
  std::vector<std::string> seen;
  for (R_xlen_t i = 0; i < Rf_xlength(control); ++i) {
    if (STRING_ELT(names, i) == NA_STRING || CHAR(STRING_ELT(names, i))[0] == '\0')
      fail("every entry of `control` must be named");
    const std::string name = CHAR(STRING_ELT(names, i));
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
      std::string list;
      for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
      fail("control `" + name + "` is not one of " + list);
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      fail("control `" + name + "` is given twice");
    seen.push_back(name);
  }
}

// A number of the control list within [lo, hi]; `whole` asks for an integer
// value (counts and seeds).
double control_number(SEXP control, const char* name, double fallback, double lo, double hi,
                      bool whole = false) {
  SEXP x = control_entry(control, name);
  if (Rf_isNull(x)) return fallback;
  if (!(Rf_isReal(x) || Rf_isInteger(x)) || Rf_xlength(x) != 1)
    fail(std::string("control `") + name + "` must be one number");
  // An integer NA is stored as an ordinary int, so it is turned into NaN; the range test below,
  // being negated, then rejects it like a real NA.
  const double v = Rf_isReal(x) ? REAL(x)[0] : (INTEGER(x)[0] == NA_INTEGER ? NAN : INTEGER(x)[0]);
  if (!(v >= lo && v <= hi) || (whole && v != std::floor(v))) {
    std::ostringstream msg;
    msg << "control `" << name << "` must be " << (whole ? "a whole number " : "")
        << "between " << lo << " and " << hi;
    fail(msg.str());
  }
  return v;
}

// Absent means false, so a flag whose default is true needs its own test for absence, as `exact`
// has in sparse_selinv().
bool control_flag(SEXP control, const char* name) {
  SEXP x = control_entry(control, name);
  if (Rf_isNull(x)) return false;
  if (!Rf_isLogical(x) || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    fail(std::string("control `") + name + "` must be TRUE or FALSE");
  return LOGICAL(x)[0] == TRUE;
}

// A double vector of length n, finite and non-negative entries.
Vec nonnegative_vector(SEXP x, R_xlen_t n, const char* name) {
  if (!Rf_isReal(x) || Rf_xlength(x) != n) {
    std::ostringstream msg;
    msg << "`" << name << "` must be a double vector of length " << n;
    fail(msg.str());
  }
  // The assignment copies the values, so the result no longer refers to R's memory.
  Vec v = Eigen::Map<const Vec>(REAL(x), n);
  for (R_xlen_t i = 0; i < n; ++i)
    if (!(v[i] >= 0) || !std::isfinite(v[i]))
      fail(std::string("`") + name + "` must be finite and non-negative");
  return v;
}

// The penalty from the slots of a dgCMatrix, checked as the class's validity
// method would (a malformed object would make Eigen read out of bounds), then
// for squareness, finite entries and symmetry; the result is the symmetric
// part with both triangles stored.
SpMat read_dgc_symmetric(SEXP L) {
  const char* bad = "`L` must be a valid dgCMatrix";
  check_dgc_slots(L, bad);
  SEXP dim = R_do_slot(L, Rf_install("Dim")), p = R_do_slot(L, Rf_install("p")),
       i = R_do_slot(L, Rf_install("i")), x = R_do_slot(L, Rf_install("x"));
  const int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  const int* pp = INTEGER(p);
  const int* ii = INTEGER(i);
  if (nr != nc) fail("`L` must be square");
  if (nr == 0) fail("`L` must have at least one node");
  const int n = nr, nnz = pp[n];
  double scale = 0.0;
  for (int k = 0; k < nnz; ++k) scale = std::max(scale, std::abs(REAL(x)[k]));
  if (!std::isfinite(scale)) fail("`L` has entries that are not finite");
  Eigen::Map<const SpMat> Lm(n, n, nnz, pp, ii, REAL(x));
  const SpMat Lt = Lm.transpose();
  // The difference has the union of both patterns, so an entry stored in one triangle alone is
  // compared with zero. The tolerance is relative to the largest entry: with a scale of 2, a gap
  // of 2e-10 still passes.
  const SpMat gap = SpMat(Lm) - Lt;
  for (int k = 0; k < gap.nonZeros(); ++k)
    if (std::abs(gap.valuePtr()[k]) > 1e-10 * scale) fail("`L` must be symmetric");
  // Averaging removes the differences that the tolerance let through and stores each off-diagonal
  // entry in both triangles, which the matrix products and trace_product() count on.
  SpMat out = 0.5 * (SpMat(Lm) + Lt);
  out.makeCompressed();
  return out;
}

// A = lambda L + diag(d), with every diagonal entry in the pattern.
SpMat system_matrix(const SpMat& L, double lambda, const Vec& d) {
  const int n = static_cast<int>(L.cols());
  SpMat D(n, n);
  D.reserve(Eigen::VectorXi::Constant(n, 1));
  for (int j = 0; j < n; ++j) D.insert(j, j) = d[j];
  // The sum has the union of the two patterns. Entries of L stay in it as stored zeros when lambda
  // is 0, so the factor's pattern still covers L.
  SpMat A = lambda * L + D;
  A.makeCompressed();
  return A;
}

// A part of the network (linked by non-zero entries of L, when lambda > 0)
// on which L has the constant vector in its null space -- every connected
// part of a Laplacian -- leaves A exactly singular when all its diagonal
// additions are zero; rounding would turn the zero pivot into a tiny one, so
// this is tested on the pattern before factorising.
void check_not_singular(const SpMat& L, double lambda, const Vec& d) {
  const int n = static_cast<int>(L.cols());
  std::vector<int> root(n);
  std::iota(root.begin(), root.end(), 0);
  // Union-find: each node points towards the representative of its part, and the lookup shortens
  // the path as it walks.
  auto find = [&](int i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  double scale = 0.0;
  for (int k = 0; k < L.nonZeros(); ++k) scale = std::max(scale, std::abs(L.valuePtr()[k]));
  std::vector<double> row_sum(n, 0.0);
  for (int j = 0; j < n; ++j)
    for (SpMat::InnerIterator it(L, j); it; ++it) {
      row_sum[it.index()] += it.value();
      // With lambda = 0 nothing is linked: every node is a part by itself and needs its own
      // positive addition.
      if (lambda > 0 && it.index() != j && it.value() != 0) {
        const int a = find(j), b = find(static_cast<int>(it.index()));
        if (a != b) root[a] = b;
      }
    }
  std::vector<char> null_part(n, 1), added(n, 0);
  for (int i = 0; i < n; ++i) {
    const int c = find(i);
    // A row of L that does not sum to zero shows that the constant vector is not in the null
    // space, so this part is not rejected for having zero additions.
    if (lambda > 0 && std::abs(row_sum[i]) > 1e-12 * std::max(scale, 1.0)) null_part[c] = 0;
    // One positive entry is enough for the whole part. For L = [1 -1; -1 1] and lambda = 1, d =
    // (0, 2) passes while d = (0, 0) fails.
    if (d[i] > 0) added[c] = 1;
  }
  // The flags are kept at the representatives, so other nodes are skipped.
  for (int i = 0; i < n; ++i)
    if (find(i) == i && null_part[i] && !added[i])
      fail("the system W + lambda L is singular: a part of the network has no weight and no "
           "ridge (or lambda = 0 with a zero weight)");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Rcpp::NumericVector as_numeric(const Vec& v) {
  return Rcpp::NumericVector(v.data(), v.data() + v.size());
}

}  // namespace

// Reads and checks the arguments, builds A = W + ridge + lambda L, then answers by one or both of
// two routes. The exact route orders and factorises A and takes the diagonal, determinant, degrees
// of freedom and traces from the selected inverse; the estimate works on A itself with random
// probes and conjugate gradients, without a factor.
SEXP sparse_selinv(SEXP L, SEXP w, SEXP lambda, SEXP control) {
  if (!Rf_isNull(control) && TYPEOF(control) != VECSXP) fail("`control` must be a list");
  check_control_names(control);
  if (!Rf_isReal(lambda) || Rf_xlength(lambda) != 1 || !(REAL(lambda)[0] >= 0) ||
      !std::isfinite(REAL(lambda)[0]))
    fail("`lambda` must be one finite, non-negative number");
  const double lam = REAL(lambda)[0];
  const SpMat Ls = read_dgc_symmetric(L);
  const int n = static_cast<int>(Ls.cols());
  const Vec weights = nonnegative_vector(w, n, "w");

  // controls
  Vec ridge = Vec::Zero(n);
  SEXP r = control_entry(control, "ridge");
  if (!Rf_isNull(r)) {
    if (Rf_isReal(r) && Rf_xlength(r) == 1) ridge.setConstant(REAL(r)[0]);
    else if (Rf_isReal(r) && Rf_xlength(r) == n) ridge = Eigen::Map<const Vec>(REAL(r), n);
    else fail("control `ridge` must be one number or one per node");
    if (!(ridge.minCoeff() >= 0) || !ridge.allFinite())
      fail("control `ridge` must be finite and non-negative");
  }
  // Zero columns mean no covariates, and exact_effective_df() then returns the intercepts' trace
  // alone.
  Mat X(n, 0);
  SEXP x = control_entry(control, "X");
  if (!Rf_isNull(x)) {
    if (!Rf_isReal(x) || !Rf_isMatrix(x) || Rf_nrows(x) != n) {
      std::ostringstream msg;
      msg << "control `X` must be a double matrix with " << n << " rows";
      fail(msg.str());
    }
    X = Eigen::Map<const Mat>(REAL(x), n, Rf_ncols(x));
    if (!X.allFinite()) fail("control `X` must be finite");
  }
  // Exact is the default: an absent entry counts as TRUE.
  const bool exact = Rf_isNull(control_entry(control, "exact")) || control_flag(control, "exact");
  const bool entries = control_flag(control, "entries");
  const bool estimate = control_flag(control, "estimate");
  // At least two probes, so that both standard errors are defined. The upper bounds on the counts
  // keep the casts to int in range.
  const int probes = static_cast<int>(control_number(control, "probes", 30, 2, 1e6, true));
  const int steps = static_cast<int>(control_number(control, "lanczos_steps", 50, 1, 1e5, true));
  const unsigned seed =
      static_cast<unsigned>(control_number(control, "seed", 1, 0, 4294967295.0, true));
  const double cg_tol = control_number(control, "cg_tol", 1e-10, 1e-300, 1);
  // The default limit grows with the network: 1000 iterations for 100 nodes, 1600 for 800.
  const int cg_max_iter = static_cast<int>(
      control_number(control, "cg_max_iter", std::max(1000, 2 * n), 1, 2147483647.0, true));
  // Both need the factor, which the estimate does not build, so the request is refused instead of
  // being dropped silently.
  if (!exact && (entries || X.cols() > 0))
    fail("control `entries` and `X` need the exact computation (control `exact` = TRUE)");
  if (!exact && !estimate) fail("control `exact` = FALSE needs control `estimate` = TRUE");

  // The ridge enters the system but not the weights: exact_effective_df() is given `weights`, not
  // d.
  const Vec d = weights + ridge;
  check_not_singular(Ls, lam, d);
  const SpMat A = system_matrix(Ls, lam, d);
  const auto interrupt = [] { Rcpp::checkUserInterrupt(); };

  Rcpp::List out;
  if (exact) {
    auto t0 = std::chrono::steady_clock::now();
    Perm Pinv;
    Eigen::AMDOrdering<int> amd;
    // AMD returns the inverse of the permutation that twistedBy() expects, hence the inversion on
    // the next line. P then maps a node to its position in the factor, the direction that
    // FactorView and SelectedInverse use.
    amd(A.selfadjointView<Eigen::Lower>(), Pinv);
    const Perm P = Pinv.inverse();
    SpMat Ap;
    Ap = A.selfadjointView<Eigen::Lower>().twistedBy(P);
    SpMat Apl = Ap.triangularView<Eigen::Lower>();
    const double t_order = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    // Natural ordering, because Apl is already permuted: a second reordering inside Eigen would
    // not be in P, and the results would land on the wrong nodes.
    Eigen::SimplicialLDLT<SpMat, Eigen::Lower, Eigen::NaturalOrdering<int>> ldlt(Apl);
    const double t_factor = seconds_since(t0);
    bool ok = ldlt.info() == Eigen::Success;
    if (ok) {
      const Vec& D = ldlt.vectorD();
      // A successful factorisation can still hide a singular system behind a tiny pivot. Pivots
      // must exceed about 1.4e-14 of the largest one (64 times the double epsilon).
      ok = D.allFinite() && D.minCoeff() > 64 * std::numeric_limits<double>::epsilon() * D.maxCoeff();
    }
    if (!ok) fail("the system W + lambda L is singular or not positive definite");
    Rcpp::checkUserInterrupt();
    const Vec D = ldlt.vectorD();  // a copy: the view keeps a pointer to it
    // The nested expression is the strict lower triangle that Eigen stores for L, the form
    // check_factor() asks for. The view points into ldlt, which must stay alive and unchanged
    // while f is in use.
    const lomvara::selinv::FactorView f =
        lomvara::selinv::factor_view(ldlt.matrixL().nestedExpression(), D, P);
    t0 = std::chrono::steady_clock::now();
    const lomvara::selinv::SelectedInverse z = lomvara::selinv::selected_inverse(f, interrupt);
    const double t_invert = seconds_since(t0);
    out["diag"] = as_numeric(z.diagonal());
    out["logdet"] = lomvara::selinv::log_determinant(f);
    out["df"] = lomvara::selinv::exact_effective_df(f, z, weights, X);
    // tr(L A^-1), with the unscaled penalty: lambda is not included.
    out["trace_penalty"] = z.trace_product(Ls);
    out["factor_nnz"] = static_cast<double>(ldlt.matrixL().nestedExpression().nonZeros());
    out["seconds"] = Rcpp::NumericVector::create(Rcpp::Named("order") = t_order,
                                                 Rcpp::Named("factorise") = t_factor,
                                                 Rcpp::Named("invert") = t_invert);
    if (entries) {
      const SpMat Z = z.in_node_order();
      // Compressed column arrays with zero-based indices and both triangles, in node order.
      out["entries"] = Rcpp::List::create(
          Rcpp::Named("p") = Rcpp::IntegerVector(Z.outerIndexPtr(), Z.outerIndexPtr() + n + 1),
          Rcpp::Named("i") = Rcpp::IntegerVector(Z.innerIndexPtr(), Z.innerIndexPtr() + Z.nonZeros()),
          Rcpp::Named("x") = Rcpp::NumericVector(Z.valuePtr(), Z.valuePtr() + Z.nonZeros()));
    }
  }
  if (estimate) {
    auto t0 = std::chrono::steady_clock::now();
    const lomvara::selinv::LogdetEstimate ld =
        lomvara::selinv::slq_logdet(A, probes, steps, seed, interrupt);
    // Naming both triangles makes Eigen multiply by the full stored matrix, which is right because
    // A holds both. The solver keeps a reference to A, so A must outlive it.
    Eigen::ConjugateGradient<SpMat, Eigen::Lower | Eigen::Upper,
                             Eigen::DiagonalPreconditioner<double>> cg;
    cg.setTolerance(cg_tol);
    cg.setMaxIterations(cg_max_iter);
    cg.compute(A);
    double cg_iterations = 0;
    // Called once per probe with xx set to zero. The iteration count is a total over the probes,
    // and a solve that misses its tolerance ends the whole call, so no unconverged value enters
    // the averages.
    const lomvara::selinv::Solver solve = [&](const Vec& b, Vec& xx) {
      xx = cg.solveWithGuess(b, xx);
      cg_iterations += static_cast<double>(cg.iterations());
      if (cg.info() != Eigen::Success) {
        std::ostringstream msg;
        msg << "the conjugate gradient did not reach its tolerance " << cg_tol << " in "
            << cg.iterations() << " iterations; raise control `cg_max_iter`";
        fail(msg.str());
      }
    };
    // The same seed as for the log-determinant, so the two estimates are not independent of each
    // other.
    const lomvara::selinv::DiagonalEstimate de =
        lomvara::selinv::probe_inverse_diagonal(n, solve, probes, seed, interrupt);
    out["estimate"] = Rcpp::List::create(
        Rcpp::Named("logdet") = ld.logdet, Rcpp::Named("logdet_se") = ld.std_error,
        Rcpp::Named("lanczos_change") = ld.lanczos_change,
        Rcpp::Named("diag") = as_numeric(de.diag), Rcpp::Named("diag_se") = as_numeric(de.std_error),
        Rcpp::Named("probes") = probes, Rcpp::Named("lanczos_steps") = ld.steps,
        Rcpp::Named("cg_iterations") = cg_iterations,
        Rcpp::Named("seconds") = seconds_since(t0));
  }
  return out;
}
