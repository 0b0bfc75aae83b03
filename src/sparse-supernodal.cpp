// sparse-supernodal.cpp: a supernodal Cholesky factor A = R R' of a
// symmetric positive definite matrix with a fixed pattern. The symbolic
// analysis (from the elimination tree and column counts of the ordering's
// analysis: the supernodes and their row structure, the maps that assemble
// the matrix and the children's updates) is done once; every numeric
// factorisation then runs the multifrontal
// method over the supernodes in postorder, each front a dense matrix whose
// leading columns are factorised with dense kernels of its own (a Cholesky
// in panels, a triangular solve, a rank update, blocked in registers), so
// that most of the work runs at the speed of dense linear algebra rather
// than entry by entry.

#include "sparse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sparse_engine {

std::shared_ptr<const SupernodalFactor::Structure> SupernodalFactor::analyse(
    const SpMat& U, const std::vector<int>& parent, const std::vector<int>& count_below) {
  auto built = std::make_shared<Structure>();
  Structure& S = *built;
  const int n = static_cast<int>(U.cols());
  const int* outer = U.outerIndexPtr();
  const int* inner = U.innerIndexPtr();
  if (static_cast<int>(parent.size()) != n || static_cast<int>(count_below.size()) != n)
    fail("the factor needs the elimination tree and column counts of a complete analysis");
  // a postorder: every parent after its children, and the subtrees of a
  // column's children tiling the range of columns just before it (with the
  // subtree sizes, the first column of each child's range at or after the
  // parent's first)
  std::vector<int> size(n, 1);
  for (int j = 0; j < n; ++j) {
    if (parent[j] == -1) continue;
    if (parent[j] <= j || parent[j] >= n) fail("the factor's columns are not in elimination order");
    size[parent[j]] += size[j];
  }
  for (int j = 0; j < n; ++j)
    if (parent[j] != -1 && j - size[j] < parent[j] - size[parent[j]])
      fail("the factor's columns are not in a postorder of their elimination tree");

  // column counts with the diagonal
  std::vector<int> count(n), mark(n, -1), children(n, 0);
  for (int j = 0; j < n; ++j) count[j] = count_below[j] + 1;
  for (int j = 0; j < n; ++j)
    if (parent[j] >= 0) ++children[parent[j]];

  // fundamental supernodes: a column joins the previous one's supernode when
  // it is that column's parent, its only child, and has the same pattern
  std::vector<int> first, ncol, nrow;
  first.reserve(n);
  ncol.reserve(n);
  nrow.reserve(n);
  for (int j = 0; j < n; ++j) {
    if (j > 0 && parent[j - 1] == j && count[j - 1] == count[j] + 1 && children[j] == 1) {
      ++ncol.back();
    } else {
      first.push_back(j);
      ncol.push_back(1);
      nrow.push_back(count[j]);
    }
  }
  const int nf = static_cast<int>(first.size());

  // relaxed amalgamation: a supernode whose last column's parent is the next
  // column merges with the supernode after it when the explicit zeros this
  // stores are few (any number for two columns, fewer the wider the merged
  // one), from the top of the tree down. Measured on grids and random
  // geometric graphs, looser rules buy no faster factorisation and cost
  // slower solves and up to twice the memory.
  std::vector<double> zeros(nf, 0.0);
  std::vector<char> absorbed(nf, 0);
  const auto stored = [](double c, double r) { return c * r - c * (c - 1) / 2; };
  for (int s = nf - 2; s >= 0; --s) {
    const int last = first[s] + ncol[s] - 1;
    if (parent[last] != first[s + 1]) continue;
    const int q = s + 1;
    const double c = ncol[s] + ncol[q], r = ncol[s] + nrow[q];
    const double z = zeros[s] + zeros[q] + stored(c, r) - stored(ncol[s], nrow[s]) -
                     stored(ncol[q], nrow[q]);
    const double share = z / stored(c, r);
    if (!(c <= 2 || (c <= 16 && share < 0.2) || (c <= 48 && share < 0.1) || share < 0.05)) continue;
    ncol[s] = static_cast<int>(c);
    nrow[s] = static_cast<int>(r);
    zeros[s] = z;
    absorbed[q] = 1;
  }
  // the rows the supernodes will hold (their counts are exact: a merged
  // supernode's rows are its columns and its upper part's rows), so that
  // the structure's arrays are allocated once
  size_t rows_held = 0, cols_held = 0;
  for (int s = 0; s < nf; ++s)
    if (!absorbed[s]) {
      S.first.push_back(first[s]);
      S.ncol.push_back(ncol[s]);
      rows_held += static_cast<size_t>(nrow[s]);
      cols_held += static_cast<size_t>(ncol[s]);
    }
  S.ns = static_cast<int>(S.first.size());
  S.first.push_back(n);
  std::vector<int> super(n);
  for (int s = 0; s < S.ns; ++s)
    for (int j = S.first[s]; j < S.first[s + 1]; ++j) super[j] = s;
  std::vector<int> sparent(S.ns, -1);
  for (int s = 0; s < S.ns; ++s) {
    const int p = parent[S.first[s + 1] - 1];
    sparent[s] = p >= 0 ? super[p] : -1;
  }
  // children of each supernode, in increasing order
  std::vector<int> head(S.ns, -1), next(S.ns, -1);
  for (int s = S.ns - 1; s >= 0; --s)
    if (sparent[s] >= 0) {
      next[s] = head[sparent[s]];
      head[sparent[s]] = s;
    }

  // the lower triangle by columns, each entry naming its position in U
  std::vector<int> lp(n + 1, 0);
  for (int k = 0; k < n; ++k)
    for (int p = outer[k]; p < outer[k + 1]; ++p) ++lp[inner[p] + 1];
  for (int j = 0; j < n; ++j) lp[j + 1] += lp[j];
  std::vector<int> li(lp[n]), lk(lp[n]), fill(lp.begin(), lp.end() - 1);
  for (int k = 0; k < n; ++k)
    for (int p = outer[k]; p < outer[k + 1]; ++p) {
      const int q = fill[inner[p]]++;
      li[q] = k;
      lk[q] = p;
    }

  // the rows of each supernode (its columns, then the rows below them of A's
  // entries and of the children's updates, sorted), where A's entries land
  // in its front, and where each child's update rows land in its parent's
  S.rp.assign(S.ns + 1, 0);
  S.lp.assign(S.ns + 1, 0);
  S.ap.assign(S.ns + 1, 0);
  S.up.assign(S.ns + 1, 0);
  S.diag.assign(n, -1);
  std::vector<int> pos(n, -1), below;
  std::fill(mark.begin(), mark.end(), -1);
  S.rows.reserve(rows_held);
  S.assemble_from.reserve(static_cast<size_t>(outer[n]));
  S.assemble_to.reserve(static_cast<size_t>(outer[n]));
  // each supernode's update rows (its rows below its columns, as places in
  // its parent's front) take the range up[s] .. up[s + 1], known once its
  // rows are; the parent fills it in
  S.update_rows.reserve(rows_held > cols_held ? rows_held - cols_held : 0);
  for (int s = 0; s < S.ns; ++s) {
    const int f = S.first[s], l = S.first[s + 1] - 1;
    below.clear();
    for (int j = f; j <= l; ++j) mark[j] = s;
    for (int j = f; j <= l; ++j)
      for (int q = lp[j]; q < lp[j + 1]; ++q)
        if (li[q] > l && mark[li[q]] != s) {
          mark[li[q]] = s;
          below.push_back(li[q]);
        }
    for (int c = head[s]; c != -1; c = next[c])
      for (size_t q = S.rp[c] + S.ncol[c]; q < S.rp[c + 1]; ++q) {
        const int r = S.rows[q];
        if (r > l && mark[r] != s) {
          mark[r] = s;
          below.push_back(r);
        }
      }
    std::sort(below.begin(), below.end());
    for (int j = f; j <= l; ++j) S.rows.push_back(j);
    S.rows.insert(S.rows.end(), below.begin(), below.end());
    S.rp[s + 1] = S.rows.size();
    const int nr = static_cast<int>(S.rp[s + 1] - S.rp[s]);
    S.up[s + 1] = S.up[s] + static_cast<size_t>(nr - S.ncol[s]);
    S.update_rows.resize(S.up[s + 1]);
    for (size_t q = S.rp[s]; q < S.rp[s + 1]; ++q) pos[S.rows[q]] = static_cast<int>(q - S.rp[s]);
    for (int j = f; j <= l; ++j)
      for (int q = lp[j]; q < lp[j + 1]; ++q) {
        S.assemble_from.push_back(lk[q]);
        S.assemble_to.push_back(static_cast<std::ptrdiff_t>(j - f) * nr + pos[li[q]]);
        if (li[q] == j) S.diag[j] = lk[q];
      }
    S.ap[s + 1] = S.assemble_from.size();
    for (int c = head[s]; c != -1; c = next[c]) {
      size_t to = S.up[c];
      for (size_t q = S.rp[c] + S.ncol[c]; q < S.rp[c + 1]; ++q) S.update_rows[to++] = pos[S.rows[q]];
    }
    S.lp[s + 1] = S.lp[s] + static_cast<size_t>(nr) * S.ncol[s];
    S.max_front = std::max(S.max_front, static_cast<size_t>(nr) * nr);
    S.max_rows = std::max(S.max_rows, nr);
  }
  for (int j = 0; j < n; ++j)
    if (S.diag[j] < 0) fail("the factor's pattern lacks a diagonal entry");
  S.sparent = std::move(sparent);
  return built;
}

SupernodalFactor::SupernodalFactor(std::shared_ptr<const Structure> structure)
    : s_(std::move(structure)), values_(s_->lp[s_->ns], 0.0) {}

namespace {

using Block = Eigen::Map<Mat, 0, Eigen::OuterStride<>>;

// A (n x k, column-major with leading dimension ld) copied into panels of
// four rows, each panel's k columns of four side by side, the last panel
// padded with zeros.
void pack_panels(const double* A, int n, int k, int ld, std::vector<double>& pack) {
  const int np = (n + 3) / 4;
  pack.resize(static_cast<size_t>(np) * k * 4);
  for (int p = 0; p < np; ++p) {
    double* dst = &pack[static_cast<size_t>(p) * k * 4];
    const int r0 = 4 * p, rows = std::min(4, n - r0);
    for (int kk = 0; kk < k; ++kk) {
      const double* col = A + static_cast<std::ptrdiff_t>(kk) * ld + r0;
      for (int r = 0; r < 4; ++r) dst[4 * kk + r] = r < rows ? col[r] : 0.0;
    }
  }
}

// C -= A B' for C n x m (column-major with leading dimension ld), A (n x k)
// and B (m x k) packed by pack_panels() into PA and PB; with `lower` (n = m)
// on the lower triangle of C only. Every 4 x 4 block of C is summed from a
// panel of each in registers, with SSE2 two rows per instruction and eight
// independent sums. Each entry is summed over k in order.
void panel_product(double* C, const double* PA, const double* PB, int n, int m, int k, int ld,
                   bool lower) {
  const int np = (n + 3) / 4, mp = (m + 3) / 4;
#if defined(__SSE2__)
  // each entry of B's panel twice over, so that the kernel loads it into
  // both halves of a register instead of loading and shuffling it
  thread_local std::vector<double> twice;
  twice.resize(static_cast<size_t>(k) * 8);
#endif
  for (int pj = 0; pj < mp; ++pj) {
    const double* bj = PB + static_cast<size_t>(pj) * k * 4;
    const int c0 = 4 * pj, cols = std::min(4, m - c0);
#if defined(__SSE2__)
    for (int q = 0; q < 4 * k; ++q) twice[2 * q] = twice[2 * q + 1] = bj[q];
    const double* b2 = twice.data();
#endif
    for (int pi = lower ? pj : 0; pi < np; ++pi) {
      const double* ai = PA + static_cast<size_t>(pi) * k * 4;
      const int r0 = 4 * pi, rows = std::min(4, n - r0);
      double acc[4][4];  // acc[column][row] of the block
#if defined(__SSE2__)
      __m128d s00 = _mm_setzero_pd(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00,
              s30 = s00, s31 = s00;
      for (int kk = 0; kk < k; ++kk) {
        const __m128d x0 = _mm_loadu_pd(ai + 4 * kk), x1 = _mm_loadu_pd(ai + 4 * kk + 2);
        const double* b = b2 + 8 * kk;
        __m128d y = _mm_loadu_pd(b);
        s00 = _mm_add_pd(s00, _mm_mul_pd(x0, y));
        s01 = _mm_add_pd(s01, _mm_mul_pd(x1, y));
        y = _mm_loadu_pd(b + 2);
        s10 = _mm_add_pd(s10, _mm_mul_pd(x0, y));
        s11 = _mm_add_pd(s11, _mm_mul_pd(x1, y));
        y = _mm_loadu_pd(b + 4);
        s20 = _mm_add_pd(s20, _mm_mul_pd(x0, y));
        s21 = _mm_add_pd(s21, _mm_mul_pd(x1, y));
        y = _mm_loadu_pd(b + 6);
        s30 = _mm_add_pd(s30, _mm_mul_pd(x0, y));
        s31 = _mm_add_pd(s31, _mm_mul_pd(x1, y));
      }
      _mm_storeu_pd(&acc[0][0], s00);
      _mm_storeu_pd(&acc[0][2], s01);
      _mm_storeu_pd(&acc[1][0], s10);
      _mm_storeu_pd(&acc[1][2], s11);
      _mm_storeu_pd(&acc[2][0], s20);
      _mm_storeu_pd(&acc[2][2], s21);
      _mm_storeu_pd(&acc[3][0], s30);
      _mm_storeu_pd(&acc[3][2], s31);
#else
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) acc[c][r] = 0;
      for (int kk = 0; kk < k; ++kk)
        for (int c = 0; c < 4; ++c)
          for (int r = 0; r < 4; ++r) acc[c][r] += ai[4 * kk + r] * bj[4 * kk + c];
#endif
      for (int c = 0; c < cols; ++c) {
        double* Cc = C + static_cast<std::ptrdiff_t>(c0 + c) * ld;
        for (int r = lower ? std::max(0, c0 + c - r0) : 0; r < rows; ++r) Cc[r0 + r] -= acc[c][r];
      }
    }
  }
}

// C -= A A' on the lower triangle of C (n x n), A n x k, both column-major
// with leading dimension ld: a front's update to its ancestors, where most of
// a factorisation's work lies; about twice the speed of Eigen's scalar
// kernel on the fronts of the benchmarks' grids.
void rank_update(double* C, const double* A, int n, int k, int ld, std::vector<double>& pack) {
  pack_panels(A, n, k, ld, pack);
  panel_product(C, pack.data(), pack.data(), n, n, k, ld, true);
}

// C -= A B' + B A' on the lower triangle of C, as rank_update(), with A
// (n x k) already packed by pack_panels() into PA: the derivative of a
// front's update A A' along a change B of A.
void rank2_update(double* C, const std::vector<double>& PA, const double* B, int n, int k, int ld,
                  std::vector<double>& pack_b) {
  pack_panels(B, n, k, ld, pack_b);
  panel_product(C, PA.data(), pack_b.data(), n, n, k, ld, true);
  panel_product(C, pack_b.data(), PA.data(), n, n, k, ld, true);
}

// B := B R^-T for a front's leading block R (n x n, lower, already
// factorised) and the m rows below it B, both column-major with leading
// dimension ld: row i of the result solves R x' = b_i'. Each entry (i, j)
// is b_ij less x_ik R_jk for k < j in order, divided by R_jj; with SSE2
// eight rows at a time (two per instruction, four independent sums), the
// same operations for every entry. R's rows are first copied so that
// R_j0 .. R_jj lie side by side.
void triangular_solve(const double* R, double* B, int m, int n, int ld, std::vector<double>& rows) {
  rows.resize(static_cast<size_t>(n) * (n + 1) / 2);
  for (int j = 0; j < n; ++j) {
    double* rj = &rows[static_cast<size_t>(j) * (j + 1) / 2];
    for (int k = 0; k <= j; ++k) rj[k] = R[static_cast<std::ptrdiff_t>(k) * ld + j];
  }
  int i = 0;
#if defined(__SSE2__)
  for (; i + 7 < m; i += 8) {
    for (int j = 0; j < n; ++j) {
      const double* rj = &rows[static_cast<size_t>(j) * (j + 1) / 2];
      double* bj = B + static_cast<std::ptrdiff_t>(j) * ld + i;
      __m128d a0 = _mm_loadu_pd(bj), a1 = _mm_loadu_pd(bj + 2), a2 = _mm_loadu_pd(bj + 4),
              a3 = _mm_loadu_pd(bj + 6);
      for (int k = 0; k < j; ++k) {
        const double* xk = B + static_cast<std::ptrdiff_t>(k) * ld + i;
        const __m128d v = _mm_set1_pd(rj[k]);
        a0 = _mm_sub_pd(a0, _mm_mul_pd(_mm_loadu_pd(xk), v));
        a1 = _mm_sub_pd(a1, _mm_mul_pd(_mm_loadu_pd(xk + 2), v));
        a2 = _mm_sub_pd(a2, _mm_mul_pd(_mm_loadu_pd(xk + 4), v));
        a3 = _mm_sub_pd(a3, _mm_mul_pd(_mm_loadu_pd(xk + 6), v));
      }
      const __m128d d = _mm_set1_pd(rj[j]);
      _mm_storeu_pd(bj, _mm_div_pd(a0, d));
      _mm_storeu_pd(bj + 2, _mm_div_pd(a1, d));
      _mm_storeu_pd(bj + 4, _mm_div_pd(a2, d));
      _mm_storeu_pd(bj + 6, _mm_div_pd(a3, d));
    }
  }
#endif
  for (; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      const double* rj = &rows[static_cast<size_t>(j) * (j + 1) / 2];
      double a = B[static_cast<std::ptrdiff_t>(j) * ld + i];
      for (int k = 0; k < j; ++k) a -= B[static_cast<std::ptrdiff_t>(k) * ld + i] * rj[k];
      B[static_cast<std::ptrdiff_t>(j) * ld + i] = a / rj[j];
    }
}

// The Cholesky factor of a front's leading n x n block (lower triangle at
// A, leading dimension ld) in place, in panels of kCholPanel columns: each
// panel's diagonal block factorised column by column, the rows below it
// solved with triangular_solve() and the rest of the block updated with
// rank_update(). False at a pivot that is not positive.
constexpr int kCholPanel = 32;

bool cholesky_in_place(double* A, int n, int ld, std::vector<double>& rows,
                       std::vector<double>& pack) {
  for (int k0 = 0; k0 < n; k0 += kCholPanel) {
    const int kb = std::min(kCholPanel, n - k0);
    double* D = A + static_cast<std::ptrdiff_t>(k0) * ld + k0;
    Block Dk(D, kb, kb, Eigen::OuterStride<>(ld));
    if (Eigen::internal::llt_inplace<double, Eigen::Lower>::unblocked(Dk) >= 0) return false;
    const int m = n - k0 - kb;
    if (m > 0) {
      triangular_solve(D, D + kb, m, kb, ld, rows);
      rank_update(D + static_cast<std::ptrdiff_t>(kb) * ld + kb, D + kb, m, kb, ld, pack);
    }
  }
  return true;
}

// The derivative of a front's partial factorisation along a change dF of the
// front, in place of dF, the front F already factorised (R11 = chol(F11),
// X = F21 R11^-T, F22 less X X'): with M = R11^-1 dF11 R11^-T and Phi its
// lower triangle with half its diagonal, dR11 = R11 Phi; dX = (dF21 -
// X dR11') R11^-T = dF21 R11^-T - X Phi'; dF22 less dX X' + X dX'. dR11 is
// not needed for what follows and is not formed; the leading block of dF
// ends up holding Phi. Returns the derivative of the block's
// log-determinant 2 sum log R_jj, which is tr(M). All with the front's
// kernels: M as T' R11^-T with T = dF11 R11^-T (M is symmetric, and T' =
// R11^-1 dF11).
double front_derivative(const double* F, double* dF, int nc, int nr, std::vector<double>& rows,
                        std::vector<double>& pack_a, std::vector<double>& pack_b) {
  const int nu = nr - nc;
  const auto at = [&](int i, int j) -> double& {
    return dF[static_cast<std::ptrdiff_t>(j) * nr + i];
  };
  for (int j = 1; j < nc; ++j)
    for (int i = 0; i < j; ++i) at(i, j) = at(j, i);
  triangular_solve(F, dF, nc, nc, nr, rows);
  for (int j = 1; j < nc; ++j)
    for (int i = 0; i < j; ++i) std::swap(at(i, j), at(j, i));
  triangular_solve(F, dF, nc, nc, nr, rows);
  double trace = 0.0;
  for (int j = 0; j < nc; ++j) trace += at(j, j);
  if (nu > 0) {
    for (int j = 0; j < nc; ++j) {
      for (int i = 0; i < j; ++i) at(i, j) = 0.0;
      at(j, j) *= 0.5;
    }
    triangular_solve(F, dF + nc, nu, nc, nr, rows);
    // X packed once for both products with it
    pack_panels(F + nc, nu, nc, nr, pack_a);
    pack_panels(dF, nc, nc, nr, pack_b);
    panel_product(dF + nc, pack_a.data(), pack_b.data(), nu, nc, nc, nr, false);
    rank2_update(dF + static_cast<std::ptrdiff_t>(nc) * nr + nc, pack_a, dF + nc, nu, nc, nr,
                 pack_b);
  }
  return trace;
}

// The trailing updates of the fronts whose parent is still to come, the
// latest on top: in postorder a supernode's children are the top of the
// stack when its turn comes.
class UpdateStack {
 public:
  explicit UpdateStack(const SupernodalFactor::Structure& S) : S_(S) {}

  // Front s (nr x nr, its lower triangle) from the entries of A in `values`
  // (in the order of U's entries) and the children's updates, which then
  // leave the stack.
  void assemble(int s, int nr, double* front, const double* values) {
    for (int b = 0; b < nr; ++b)
      std::fill(front + static_cast<std::ptrdiff_t>(b) * nr + b,
                front + static_cast<std::ptrdiff_t>(b + 1) * nr, 0.0);
    for (size_t q = S_.ap[s]; q < S_.ap[s + 1]; ++q)
      front[S_.assemble_to[q]] += values[S_.assemble_from[q]];
    for (size_t o = owners_.size(); o-- > 0 && S_.sparent[owners_[o]] == s;) {
      const int c = owners_[o];
      const int ncu = static_cast<int>(S_.up[c + 1] - S_.up[c]);
      const int* r = &S_.update_rows[S_.up[c]];
      const double* U = &data_[starts_[o]];
      for (int b = 0; b < ncu; ++b) {
        double* col = &front[static_cast<std::ptrdiff_t>(r[b]) * nr];
        const double* ub = U + static_cast<std::ptrdiff_t>(b) * ncu;
        for (int e = b; e < ncu; ++e) col[r[e]] += ub[e];
      }
    }
    while (!owners_.empty() && S_.sparent[owners_.back()] == s) {
      data_.resize(starts_.back());
      starts_.pop_back();
      owners_.pop_back();
    }
  }

  // The trailing block (rows below the nc columns) of front s, for its parent.
  void push(int s, const double* front, int nc, int nr) {
    const int nu = nr - nc;
    if (nu == 0) return;
    const size_t start = data_.size();
    starts_.push_back(start);
    owners_.push_back(s);
    data_.resize(start + static_cast<size_t>(nu) * nu);
    const double* F22 = front + static_cast<std::ptrdiff_t>(nc) * nr + nc;
    for (int b = 0; b < nu; ++b)
      std::copy(F22 + static_cast<std::ptrdiff_t>(b) * nr + b,
                F22 + static_cast<std::ptrdiff_t>(b) * nr + nu,
                &data_[start + static_cast<size_t>(b) * nu + b]);
  }

 private:
  const SupernodalFactor::Structure& S_;
  std::vector<double> data_;
  std::vector<size_t> starts_;
  std::vector<int> owners_;
};

}  // namespace

bool SupernodalFactor::factorise(const double* a) {
  const Structure& S = *s_;
  std::vector<double> F(S.max_front), pack, rows;
  UpdateStack updates(S);
  for (int s = 0; s < S.ns; ++s) {
    const int nc = S.ncol[s];
    const int nr = static_cast<int>(S.rp[s + 1] - S.rp[s]);
    const int nu = nr - nc;
    updates.assemble(s, nr, F.data(), a);
    Block F11(F.data(), nc, nc, Eigen::OuterStride<>(nr));
    if (!cholesky_in_place(F.data(), nc, nr, rows, pack)) return false;
    // each pivot against the diagonal entry of A it comes from: in a positive
    // definite matrix 0 < R_jj^2 <= A_jj, and a pivot that cancels down to a
    // rounding error of its entry means A is singular to working precision
    // (comparing pivots with each other instead would refuse well posed
    // systems whose diagonal spans many orders of magnitude)
    for (int j = 0; j < nc; ++j) {
      const double pivot = F11(j, j) * F11(j, j);
      if (!(pivot > 64 * std::numeric_limits<double>::epsilon() * a[S.diag[S.first[s] + j]]) ||
          !std::isfinite(pivot))
        return false;
    }
    if (nu > 0) {
      triangular_solve(F.data(), F.data() + nc, nu, nc, nr, rows);
      rank_update(F.data() + static_cast<std::ptrdiff_t>(nc) * nr + nc, F.data() + nc, nu, nc, nr,
                  pack);
    }
    updates.push(s, F.data(), nc, nr);
    std::copy(F.data(), F.data() + static_cast<std::ptrdiff_t>(nr) * nc, &values_[S.lp[s]]);
  }
  return true;
}

double SupernodalFactor::log_determinant_derivative(const double* da) const {
  const Structure& S = *s_;
  std::vector<double> dF(S.max_front), pack, pack_b, rows;
  UpdateStack updates(S);
  double sum = 0.0;
  for (int s = 0; s < S.ns; ++s) {
    const int nc = S.ncol[s];
    const int nr = static_cast<int>(S.rp[s + 1] - S.rp[s]);
    updates.assemble(s, nr, dF.data(), da);
    // the factor keeps each front's leading columns (R11 and X) as the
    // factorisation left them, with the front's leading dimension
    sum += front_derivative(&values_[S.lp[s]], dF.data(), nc, nr, rows, pack, pack_b);
    updates.push(s, dF.data(), nc, nr);
  }
  return std::isfinite(sum) ? sum : std::numeric_limits<double>::quiet_NaN();
}

namespace {

// The forward and backward sweeps for W right-hand sides side by side. Each
// supernode gathers its rows of X into a small contiguous block t, works on
// t and writes it back, so that the factor's columns meet contiguous
// entries rather than rows scattered over X; t starts from X's values and
// takes the same operations in the same order as X would, so every column's
// result is the same whatever W.
template <int W>
void forward_sweep(int ns, const std::vector<int>& ncol, const std::vector<size_t>& rp,
                   const std::vector<int>& rows, const std::vector<size_t>& lp,
                   const std::vector<double>& values, double* X, std::vector<double>& t) {
  for (int s = 0; s < ns; ++s) {
    const int nc = ncol[s], nr = static_cast<int>(rp[s + 1] - rp[s]);
    const int* R = &rows[rp[s]];
    const double* Ls = &values[lp[s]];
    for (int e = 0; e < nr; ++e)
      for (int c = 0; c < W; ++c) t[e * W + c] = X[static_cast<std::ptrdiff_t>(R[e]) * W + c];
    for (int jj = 0; jj < nc; ++jj) {
      const double* Lj = Ls + static_cast<std::ptrdiff_t>(jj) * nr;
      // column jj's values in registers: the compiler cannot tell that the
      // rows below never overlap them
      double xj[W];
      const double dj = Lj[jj];
      for (int c = 0; c < W; ++c) xj[c] = t[jj * W + c] /= dj;
      for (int e = jj + 1; e < nr; ++e) {
        double* xi = &t[e * W];
        const double v = Lj[e];
        for (int c = 0; c < W; ++c) xi[c] -= v * xj[c];
      }
    }
    for (int e = 0; e < nr; ++e)
      for (int c = 0; c < W; ++c) X[static_cast<std::ptrdiff_t>(R[e]) * W + c] = t[e * W + c];
  }
}

template <int W>
void backward_sweep(int ns, const std::vector<int>& ncol, const std::vector<size_t>& rp,
                    const std::vector<int>& rows, const std::vector<size_t>& lp,
                    const std::vector<double>& values, double* X, std::vector<double>& t) {
  for (int s = ns - 1; s >= 0; --s) {
    const int nc = ncol[s], nr = static_cast<int>(rp[s + 1] - rp[s]);
    const int* R = &rows[rp[s]];
    const double* Ls = &values[lp[s]];
    for (int e = 0; e < nr; ++e)
      for (int c = 0; c < W; ++c) t[e * W + c] = X[static_cast<std::ptrdiff_t>(R[e]) * W + c];
    for (int jj = nc - 1; jj >= 0; --jj) {
      const double* Lj = Ls + static_cast<std::ptrdiff_t>(jj) * nr;
      double xj[W];
      for (int c = 0; c < W; ++c) xj[c] = t[jj * W + c];
      for (int e = jj + 1; e < nr; ++e) {
        const double* xi = &t[e * W];
        const double v = Lj[e];
        for (int c = 0; c < W; ++c) xj[c] -= v * xi[c];
      }
      const double dj = Lj[jj];
      for (int c = 0; c < W; ++c) t[jj * W + c] = xj[c] / dj;
    }
    for (int e = 0; e < nc; ++e)
      for (int c = 0; c < W; ++c) X[static_cast<std::ptrdiff_t>(R[e]) * W + c] = t[e * W + c];
  }
}

}  // namespace

void SupernodalFactor::sweep(double* X, int width, bool backward) const {
  const Structure& S = *s_;
  std::vector<double> t(static_cast<size_t>(S.max_rows) * width);
  switch (width) {
    case 1:
      forward_sweep<1>(S.ns, S.ncol, S.rp, S.rows, S.lp, values_, X, t);
      if (backward) backward_sweep<1>(S.ns, S.ncol, S.rp, S.rows, S.lp, values_, X, t);
      break;
    case 4:
      forward_sweep<4>(S.ns, S.ncol, S.rp, S.rows, S.lp, values_, X, t);
      if (backward) backward_sweep<4>(S.ns, S.ncol, S.rp, S.rows, S.lp, values_, X, t);
      break;
    default: fail("a supernodal solve takes 1 or 4 right-hand sides at a time");
  }
}

void SupernodalFactor::solve(double* X, int width) const { sweep(X, width, true); }

void SupernodalFactor::forward(double* X, int width) const { sweep(X, width, false); }

double SupernodalFactor::log_determinant() const {
  const Structure& S = *s_;
  double sum = 0.0;
  for (int s = 0; s < S.ns; ++s) {
    const int nc = S.ncol[s], nr = static_cast<int>(S.rp[s + 1] - S.rp[s]);
    const double* Ls = &values_[S.lp[s]];
    for (int j = 0; j < nc; ++j) sum += 2 * std::log(Ls[static_cast<std::ptrdiff_t>(j) * nr + j]);
  }
  return sum;
}

}  // namespace sparse_engine
