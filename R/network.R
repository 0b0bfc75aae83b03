#' Graph Laplacian of a network
#'
#' Turns a network into its graph Laplacian \eqn{L = D - A}, where \eqn{A} is
#' the (weighted) adjacency matrix and \eqn{D} the diagonal matrix of its row
#' sums, so that \eqn{\alpha' L \alpha = \sum_{i<j} a_{ij} (\alpha_i -
#' \alpha_j)^2}.
#'
#' @param network the network, one of
#'   \itemize{
#'   \item a square, non-negative adjacency matrix (a base matrix or a sparse
#'     matrix of the \pkg{Matrix} package); entries are edge weights. It must
#'     be symmetric unless \code{symmetrize} says how to make it so;
#'   \item an edge list (a data frame or matrix), one row per edge, see
#'     \emph{Edge lists} below;
#'   \item an \code{igraph} graph (needs the \pkg{igraph} package), with the
#'     edge attribute \code{weight} used when present; a directed graph needs
#'     \code{symmetrize};
#'   \item a neighbour list of class \code{"nb"} (as made by \pkg{spdep}): a
#'     list with, for every region, the integer positions of its neighbours
#'     (\code{0L} alone for none), and node names in the attribute
#'     \code{"region.id"};
#'   \item a spatial weights list of class \code{"listw"} (as made by
#'     \pkg{spdep}): its \code{neighbours} (an \code{"nb"} list) give the
#'     edges and its \code{weights} their weights, see \emph{Spatial weights};
#'   \item a sparse geometry predicate of class \code{"sgbp"} (as made by
#'     \pkg{sf}, for example \code{st_touches(x)} or \code{st_intersects(x,
#'     x)}): for every geometry the positions of those it relates to;
#'   \item a plain list of neighbour vectors, one per node, as \pkg{mgcv}'s
#'     Markov random field smooths take it (\code{xt = list(nb = ...)}):
#'     positions in the list, or node names; the list's names name the nodes;
#'   \item a list of polygons, as \pkg{mgcv}'s Markov random field smooths take
#'     it (\code{xt = list(polys = ...)}): one two-column coordinate matrix
#'     per region, named by the region, pieces of a region separated by rows
#'     of \code{NA}. Two regions are neighbours when their boundaries share
#'     at least one vertex exactly (as \pkg{mgcv} decides); every pair of
#'     neighbours gets weight 1. Elements with the same name are one region;
#'   \item a graph Laplacian as returned by this function (a symmetric matrix
#'     with non-positive off-diagonal entries and zero row sums), which is
#'     returned unchanged apart from its class.
#'   }
#' @param nodes optional vector of node names fixing the set and order of the
#'   nodes. Needed for an edge list when some nodes have no edge; for an edge
#'   list without it the nodes are the sorted distinct names (sorted as
#'   numbers when all are numbers). For the other representations, which
#'   name their nodes themselves, it must hold the same names and reorders
#'   them. Numbers and their character forms name the same node: the node
#'   \code{100000} is the node \code{"100000"}.
#' @param symmetrize what to do with a directed (asymmetric) network:
#'   \code{"none"} (the default) refuses it; \code{"max"}, \code{"min"} and
#'   \code{"mean"} give the edge between \eqn{i} and \eqn{j} the larger,
#'   the smaller or the mean of the weights \eqn{a_{ij}} and \eqn{a_{ji}}
#'   (0 for a direction without an edge). For a k-nearest-neighbour graph
#'   \code{"max"} links two points when either is among the other's nearest,
#'   \code{"min"} only when both are. With it, an edge list is read as a
#'   directed one (see \emph{Edge lists}).
#'
#' @section Edge lists:
#'   The ends of the edges are read from columns named \code{from} and
#'   \code{to} (as \pkg{igraph} names them) or \code{source} and
#'   \code{target} (upper or lower case), and the weights from a column
#'   named \code{weight}; other columns are ignored, with a message naming
#'   them. Without such names the first two columns are the ends and a
#'   third, if any, holds the weights (when only a \code{weight} column is
#'   named, the other two are the ends, in order). Without weights every
#'   edge has weight 1. A square numeric matrix without these column names
#'   is read as an adjacency matrix: give a two- or three-edge list as a
#'   data frame.
#'
#'   With \code{symmetrize = "none"} the list is undirected. A list that
#'   gives every edge in both directions, with equal weights, is read as one
#'   edge per pair, with a message; if the weights of the two directions
#'   differ, the list is directed and \code{symmetrize} must say how to read
#'   it. Otherwise a pair of nodes listed more than once (in either
#'   direction) has its weights added, with a warning that counts such
#'   pairs. With another \code{symmetrize}, row \code{from, to, w} is the
#'   weight \eqn{a_{from,to}} of a directed network (repeated rows add up),
#'   which is then made symmetric by that rule.
#'
#' @section Spatial weights:
#'   The weights of a \code{"listw"} object are used as they are when they
#'   are symmetric, as binary weights (style \code{"B"}) of a symmetric
#'   neighbour list are. Standardised weights (for example row-standardised,
#'   style \code{"W"}, where \eqn{w_{ij} = 1 / d_i} for a region with
#'   \eqn{d_i} neighbours) are not symmetric even when the neighbour
#'   relation is: then, unless \code{symmetrize} says otherwise, the weight
#'   of the edge between \eqn{i} and \eqn{j} is the mean of \eqn{w_{ij}} and
#'   \eqn{w_{ji}}, with a message. An asymmetric neighbour relation (such as
#'   k nearest neighbours) needs \code{symmetrize}, as for any network.
#'
#' @details Self-loops (diagonal entries of an adjacency matrix, edges from a
#'   node to itself, a region listed as its own neighbour) are dropped: they
#'   do not change \eqn{\alpha' L \alpha}. Disconnected networks and
#'   isolated nodes are allowed; see \code{\link{lomvara}} for what they mean
#'   for each family. Nodes without names are named \code{"1"}, \code{"2"},
#'   ...; observations are matched to nodes by these names. The time and
#'   memory taken grow in proportion to the number of nodes and edges.
#'
#' @return A sparse symmetric matrix (class \code{"dsCMatrix"} of the
#'   \pkg{Matrix} package) with the node names as row and column names.
#' @seealso \code{\link{knn_network}} and \code{\link{distance_network}} for
#'   networks of points, \code{\link{lomvara}}, \code{\link{karate}}
#' @examples
#' # a path 1 - 2 - 3 and an isolated node 4, from an edge list
#' network_laplacian(data.frame(from = c(1, 2), to = c(2, 3)), nodes = 1:4)
#'
#' # columns are found by name, in any order
#' network_laplacian(data.frame(weight = c(2, 1), from = c("a", "b"), to = c("b", "c")))
#'
#' # the same from an adjacency matrix with a weighted edge
#' A <- matrix(0, 3, 3, dimnames = list(letters[1:3], letters[1:3]))
#' A["a", "b"] <- A["b", "a"] <- 2
#' A["b", "c"] <- A["c", "b"] <- 1
#' network_laplacian(A)
#'
#' # a directed network made undirected: keep the larger weight of each pair
#' D <- A
#' D["a", "b"] <- 0
#' network_laplacian(D, symmetrize = "max")
#'
#' # a neighbour list of three regions in a row, as spdep makes them
#' nb <- structure(list(2L, c(1L, 3L), 2L), class = "nb",
#'                 region.id = c("west", "middle", "east"))
#' network_laplacian(nb)
#'
#' # two unit squares side by side, as polygons
#' polys <- list(left = cbind(c(0, 1, 1, 0), c(0, 0, 1, 1)),
#'               right = cbind(c(1, 2, 2, 1), c(0, 0, 1, 1)))
#' network_laplacian(polys)
#'
#' # the bundled karate club network
#' L <- network_laplacian(karate)
#' dim(L)
#' @export
network_laplacian <- function(network, nodes = NULL, symmetrize = c("none", "max", "min", "mean")) {
  symmetrize <- check_choice(symmetrize, c("none", "max", "min", "mean"), "symmetrize")
  if (!is.null(nodes)) {
    if (!(is.character(nodes) || is.numeric(nodes) || is.factor(nodes)) || length(nodes) == 0L ||
        anyNA(nodes)) {
      stop_arg("nodes", "must be a vector of distinct node names without NA.")
    }
    nodes <- node_key(nodes)
    if (anyDuplicated(nodes)) {
      stop_arg("nodes", "must be a vector of distinct node names without NA; repeated: ",
               paste(utils::head(unique(nodes[duplicated(nodes)]), 5L), collapse = ", "), ".")
    }
  }
  if (is.null(nodes)) {
    L <- laplacian_as_given(network)
    if (!is.null(L)) return(L)
  }
  laplacian_of_adjacency(adjacency_of(network, nodes, symmetrize))
}

# A sparse matrix that is plainly a graph Laplacian (symmetric, finite,
# non-positive off the diagonal with some negative entry, zero row sums),
# read in one compiled pass over its slots: the same Laplacian as the
# general reading gives, without the copies of its entries that it makes.
# NULL for anything else, which the general reading takes (and explains).
laplacian_as_given <- function(M) {
  if (!methods::is(M, "CsparseMatrix") || !methods::is(M, "dMatrix") || nrow(M) != ncol(M) ||
      nrow(M) == 0L || methods::is(M, "triangularMatrix")) {
    return(NULL)
  }
  if (!methods::is(M, "dgCMatrix")) M <- methods::as(M, "generalMatrix")
  up <- .Call(lomvara_laplacian_upper, M)
  if (is.null(up)) return(NULL)
  n <- nrow(M)
  nm <- rownames(M)
  if (is.null(nm)) nm <- colnames(M)
  if (is.null(nm)) {
    nm <- as.character(seq_len(n))   # distinct by construction
  } else {
    fixed_node_order(nm, NULL)
  }
  methods::new("dsCMatrix", i = up$i, p = up$p, x = up$x, Dim = c(n, n),
               Dimnames = list(nm, nm), uplo = "U")
}

# The Laplacian D - A of a symmetric adjacency matrix as adjacency_of()
# returns it (upper triangle stored, zero diagonal), written straight into
# the slots: every column keeps its entries above the diagonal, negated, and
# gains the degree on the diagonal (for nodes with an edge), after them.
laplacian_of_adjacency <- function(A) {
  if (!methods::is(A, "dsCMatrix") || A@uplo != "U") A <- symmetric_upper(A)
  n <- nrow(A)
  deg <- Matrix::rowSums(A)
  has <- deg != 0
  p <- c(0L, cumsum(diff(A@p) + has))
  on_diag <- logical(p[n + 1L])
  on_diag[p[-1L][has]] <- TRUE
  i <- integer(p[n + 1L])
  x <- numeric(p[n + 1L])
  i[!on_diag] <- A@i
  x[!on_diag] <- -A@x
  i[on_diag] <- which(has) - 1L
  x[on_diag] <- deg[has]
  methods::new("dsCMatrix", i = i, p = as.integer(p), x = x, Dim = c(n, n),
               Dimnames = list(rownames(A), colnames(A)), uplo = "U")
}

# A symmetric sparse matrix stored as its upper triangle, zero diagonal.
symmetric_upper <- function(A) {
  e <- sparse_triplets(A, both = TRUE)
  up <- e$i < e$j
  Matrix::sparseMatrix(i = e$i[up], j = e$j[up], x = e$x[up], dims = dim(A), symmetric = TRUE,
                       dimnames = dimnames(A))
}

# Weighted adjacency of any accepted network representation: a symmetric
# sparse matrix (dsCMatrix) with zero diagonal, no stored zeros and the node
# names as dimnames, in the order of `nodes` when given.
adjacency_of <- function(network, nodes = NULL, symmetrize = "none") {
  if (inherits(network, "igraph")) return(adjacency_of_igraph(network, nodes, symmetrize))
  if (inherits(network, "listw")) return(adjacency_of_listw(network, nodes, symmetrize))
  if (inherits(network, c("nb", "sgbp"))) return(adjacency_of_neighbours(network, nodes, symmetrize))
  if (is_edge_list(network)) return(adjacency_of_edges(network, nodes, symmetrize))
  if (is.list(network) && !is.object(network)) {
    if (is_polygon_list(network)) return(adjacency_of_polygons(network, nodes, symmetrize))
    return(adjacency_of_neighbours(network, nodes, symmetrize))
  }
  if (!(is.matrix(network) || methods::is(network, "Matrix"))) {
    stop_arg("network", "must be an adjacency matrix, an edge list, an igraph graph, a neighbour ",
             "list (nb, listw, sgbp) or a list of polygons.")
  }
  adjacency_of_matrix(network, nodes, symmetrize)
}

# Whether a data frame or matrix is an edge list rather than an adjacency
# matrix: every data frame; a matrix whose columns are named as the ends of
# edges are (and whose rows are not named like its columns); a matrix of two
# or three columns that is not square; a non-numeric two-column matrix.
is_edge_list <- function(x) {
  if (is.data.frame(x)) return(TRUE)
  if (!is.matrix(x)) return(FALSE)
  cn <- tolower(colnames(x))
  named <- (all(c("from", "to") %in% cn) || all(c("source", "target") %in% cn)) &&
    !identical(rownames(x), colnames(x))
  named || (ncol(x) %in% 2:3 && nrow(x) != ncol(x)) || (ncol(x) == 2L && !is.numeric(x))
}

# Character keys of node names. Numbers are written out in full (100000
# becomes "100000", never "1e+05"), so that a node given as a number and as
# the same number in characters is one node; -0 is 0. Factor levels that R
# wrote in scientific notation from whole numbers are rewritten the same way.
node_key <- function(x) {
  if (is.factor(x)) {
    lv <- levels(x)
    num <- suppressWarnings(as.numeric(lv))
    sci <- !is.na(num) & grepl("e", lv, fixed = TRUE) & as.character(num) == lv
    lv[sci] <- node_key(num[sci])
    return(lv[as.integer(x)])
  }
  if (is.numeric(x) && !is.integer(x)) {
    whole <- !is.na(x) & is.finite(x) & x == round(x) & abs(x) < 2^53
    small <- whole & abs(x) <= .Machine$integer.max   # written fastest as integers
    out <- character(length(x))
    out[small] <- as.character(as.integer(x[small]))
    out[whole & !small] <- sprintf("%.0f", x[whole & !small])
    out[!whole] <- as.character(x[!whole])
    return(out)
  }
  as.character(x)
}

# Distinct node keys in their default order: as numbers when all are numbers,
# else as strings.
sorted_nodes <- function(keys) {
  keys <- unique(keys)
  num <- suppressWarnings(as.numeric(keys))
  if (!anyNA(num)) keys[order(num)] else sort(keys)
}

# Positions of the nodes `names` of a representation that names its own
# nodes, in the order that `nodes` asks for (or as they are).
fixed_node_order <- function(names, nodes) {
  if (anyDuplicated(names)) {
    stop_arg("network", "must have distinct node names; repeated: ",
             paste(utils::head(unique(names[duplicated(names)]), 5L), collapse = ", "), ".")
  }
  if (is.null(nodes)) return(seq_along(names))
  if (length(nodes) != length(names) || !all(nodes %in% names)) {
    stop_arg("nodes", "must be the node names of the network (", length(names), " of them), ",
             "in any order.")
  }
  match(names, nodes)
}

# Row, column (1-based) and value of every stored entry of a sparse matrix,
# read from its slots. For a matrix stored as symmetric, `both` adds the
# mirror image of every off-diagonal entry.
sparse_triplets <- function(M, both = TRUE) {
  if (!methods::is(M, "sparseMatrix") || methods::is(M, "diagonalMatrix") ||
      methods::is(M, "triangularMatrix") || methods::is(M, "RsparseMatrix")) {
    M <- methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix")
  }
  if (methods::is(M, "CsparseMatrix")) {
    i <- M@i + 1L
    j <- rep.int(seq_len(ncol(M)), diff(M@p))
  } else {
    i <- M@i + 1L
    j <- M@j + 1L
  }
  x <- if (methods::.hasSlot(M, "x")) as.numeric(M@x) else rep(1, length(i))
  if (both && methods::is(M, "symmetricMatrix")) {
    off <- i != j
    i0 <- i
    i <- c(i, j[off])
    j <- c(j, i0[off])
    x <- c(x, x[off])
  }
  list(i = i, j = j, x = x)
}

# Resolves an index of the nodes of L (positions, node names or a logical
# vector) to distinct positions.
node_positions <- function(L, index, what) {
  n <- nrow(L)
  if (is.logical(index) && length(index) == n && !anyNA(index)) return(which(index))
  if (is.character(index)) {
    pos <- match(index, rownames(L))
  } else if (is.numeric(index) && !anyNA(index) && all(index == round(index))) {
    pos <- as.integer(index)
    pos[pos < 1L | pos > n] <- NA_integer_
  } else {
    pos <- NA_integer_
  }
  if (anyNA(pos) || anyDuplicated(pos)) {
    stop("`", what, "` must be distinct positions or names of the nodes.", call. = FALSE)
  }
  pos
}

# The position of every one of n nodes among the distinct positions `keep`
# (NA for the others): a lookup table, indexed by the old positions.
new_positions <- function(keep, n) {
  at <- rep(NA_integer_, n)
  at[keep] <- seq_along(keep)
  at
}

# The block L[rows, cols] of a sparse matrix, built from its stored entries
# (a lookup of the new row and column positions and one sparseMatrix() call)
# rather than by Matrix's sparse subsetting, whose memory use is harder to
# bound. Returns a general sparse matrix (dgCMatrix).
laplacian_blocks <- function(L, rows, cols) {
  rows <- node_positions(L, rows, "rows")
  cols <- node_positions(L, cols, "cols")
  e <- sparse_triplets(L, both = TRUE)
  r <- new_positions(rows, nrow(L))[e$i]
  c <- new_positions(cols, ncol(L))[e$j]
  in_block <- !is.na(r) & !is.na(c)
  rn <- rownames(L)
  cn <- colnames(L)
  Matrix::sparseMatrix(i = r[in_block], j = c[in_block], x = e$x[in_block],
                       dims = c(length(rows), length(cols)),
                       dimnames = list(if (!is.null(rn)) rn[rows], if (!is.null(cn)) cn[cols]))
}

# The principal block L[keep, keep] of a symmetric sparse matrix (a
# Laplacian or adjacency), built as laplacian_blocks() builds its blocks and
# returned as a symmetric sparse matrix (dsCMatrix).
sub_laplacian <- function(L, keep) {
  keep <- node_positions(L, keep, "keep")
  stored_symmetric <- methods::is(L, "symmetricMatrix")
  e <- sparse_triplets(L, both = FALSE)
  at <- new_positions(keep, nrow(L))
  r <- at[e$i]
  c <- at[e$j]
  in_block <- !is.na(r) & !is.na(c)
  # one triangle of the block: a matrix stored as symmetric holds each pair
  # once (in either triangle after reordering); a general one holds both
  if (!stored_symmetric) in_block <- in_block & r <= c
  r <- r[in_block]
  c <- c[in_block]
  nm <- rownames(L)
  nm <- if (!is.null(nm)) nm[keep]
  Matrix::sparseMatrix(i = pmin(r, c), j = pmax(r, c), x = e$x[in_block],
                       dims = c(length(keep), length(keep)), symmetric = TRUE,
                       dimnames = list(nm, nm))
}

# A symmetric adjacency (dsCMatrix) from undirected edges i - j with weights
# x; repeated pairs add up, self-loops and zero weights are dropped.
symmetric_adjacency <- function(i, j, x, nodes) {
  n <- length(nodes)
  keep <- i != j & x != 0
  Matrix::sparseMatrix(i = pmin(i[keep], j[keep]), j = pmax(i[keep], j[keep]), x = x[keep],
                       dims = c(n, n), symmetric = TRUE, dimnames = list(nodes, nodes))
}

# A symmetric adjacency from the directed weights a_ij (row i, column j x;
# repeated entries add up, self-loops are dropped). A symmetric input is
# returned as it is; an asymmetric one is refused when `symmetrize` is
# "none", unless `asymmetric` gives the rule to use instead (it is then
# called with what it may report), and is otherwise made symmetric by the
# rule of `symmetrize`.
undirected_adjacency <- function(i, j, x, nodes, symmetrize, asymmetric = NULL) {
  n <- length(nodes)
  keep <- i != j & x != 0
  A <- Matrix::sparseMatrix(i = i[keep], j = j[keep], x = x[keep], dims = c(n, n),
                            dimnames = list(nodes, nodes))
  undirected_matrix(A, symmetrize, asymmetric)
}

# As undirected_adjacency(), for a general sparse matrix (dgCMatrix) with
# zero diagonal, no stored zeros and node names.
undirected_matrix <- function(A, symmetrize, asymmetric = NULL) {
  n <- nrow(A)
  nodes <- rownames(A)
  tA <- Matrix::t(A)
  tol <- 1e-10 * max(abs(A@x), 0)
  if (identical(A@p, tA@p) && identical(A@i, tA@i) && all(abs(A@x - tA@x) <= tol)) {
    # symmetric: the upper triangle, averaged with the lower to remove
    # rounding differences
    A@x <- (A@x + tA@x) / 2
    return(Matrix::forceSymmetric(A, uplo = "U"))
  }
  e <- sparse_triplets(A)
  # the weight of the opposite direction of every stored entry (0 if none)
  key <- (e$j - 1) * n + e$i
  back <- match((e$i - 1) * n + e$j, key)
  paired <- !is.na(back)
  xr <- numeric(length(back))
  xr[paired] <- e$x[back[paired]]
  if (symmetrize == "none") {
    if (is.null(asymmetric)) {
      stop_arg("network", "must be symmetric (an undirected network): ",
               sum(!paired | abs(e$x - xr) > tol), " of its ", length(e$x),
               " directed weights differ from the opposite ones. For a directed network such as ",
               "a k-nearest-neighbour graph, give symmetrize = \"max\", \"min\" or \"mean\".")
    }
    symmetrize <- asymmetric(all(paired))
  }
  v <- switch(symmetrize, max = pmax(e$x, xr), min = pmin(e$x, xr), mean = (e$x + xr) / 2)
  # each pair once: the entry above the diagonal, or the one below it when
  # the pair has no entry above
  one <- e$i < e$j | !paired
  symmetric_adjacency(e$i[one], e$j[one], v[one], nodes)
}

# The symmetrising rule for weights whose asymmetry comes from their
# standardisation (the mean), announced; refused when the neighbour relation
# itself is asymmetric.
standardised_weights_rule <- function(style) {
  function(pattern_symmetric) {
    if (!pattern_symmetric) {
      stop_arg("network", "must have a symmetric neighbour relation (an undirected network). For a ",
               "directed one such as k nearest neighbours, give symmetrize = \"max\", \"min\" or \"mean\".")
    }
    message("`network` has asymmetric spatial weights (style \"", style, "\"): the edge between ",
            "two regions gets the mean of their weights for each other.")
    "mean"
  }
}

adjacency_of_matrix <- function(A, nodes, symmetrize) {
  if (is.matrix(A) && !is.numeric(A) && !is.logical(A)) stop_arg("network", "must be a numeric adjacency matrix.")
  if (nrow(A) != ncol(A)) stop_arg("network", "must be a square adjacency matrix, not ", nrow(A), " x ", ncol(A), ".")
  if (nrow(A) == 0L) stop_arg("network", "must have at least one node.")
  nm <- rownames(A)
  if (is.null(nm)) nm <- colnames(A)
  if (is.null(nm)) nm <- as.character(seq_len(nrow(A)))
  pos <- fixed_node_order(nm, nodes)
  A <- methods::as(methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  e <- sparse_triplets(A, both = TRUE)
  if (anyNA(e$x) || any(!is.finite(e$x))) stop_arg("network", "must not contain NA or infinite values.")
  off <- e$i != e$j
  if (any(e$x[off] < 0)) {
    # a graph Laplacian: non-positive off-diagonal entries, zero row sums
    rs <- Matrix::rowSums(A)
    if (all(e$x[off] <= 0) && all(abs(rs) <= 1e-8 * max(1, abs(e$x)))) {
      e$x <- -e$x
    } else {
      stop_arg("network", "must have non-negative edge weights.")
    }
  }
  if (all(off) && all(e$x != 0) && identical(pos, seq_along(nm)) && methods::is(A, "dgCMatrix")) {
    # already a clean general matrix in the order asked for
    dimnames(A) <- list(nm, nm)
    return(undirected_matrix(A, symmetrize))
  }
  undirected_adjacency(pos[e$i[off]], pos[e$j[off]], e$x[off], if (is.null(nodes)) nm else nodes,
                       symmetrize)
}

# The ends and weights of an edge list, found by column name where the
# columns are named as edges are, by position otherwise.
edge_columns <- function(edges) {
  if (is.matrix(edges)) edges <- as.data.frame(edges, stringsAsFactors = FALSE)
  nm <- names(edges)
  low <- tolower(nm)
  ends <- NULL
  for (pair in list(c("from", "to"), c("source", "target"))) {
    hit <- match(pair, low)
    if (!anyNA(hit)) {
      ends <- hit
      break
    }
  }
  if (is.null(ends)) {
    half <- intersect(c("from", "to", "source", "target"), low)
    if (length(half)) {
      stop_arg("network", "as an edge list has a column `", nm[match(half[1], low)], "` but not its ",
               "partner: name the ends `from` and `to` (or `source` and `target`).")
    }
  }
  wcol <- match("weight", low)
  if (!is.null(ends)) {
    extra <- setdiff(seq_along(nm), c(ends, wcol))
    if (length(extra)) {
      message("`network`: edge-list column", if (length(extra) > 1L) "s", " ",
              paste0("`", nm[extra], "`", collapse = ", "), " ignored (the ends are read from `",
              nm[ends[1]], "` and `", nm[ends[2]], "`, weights from a column named `weight`).")
    }
  } else if (!is.na(wcol)) {
    ends <- setdiff(seq_along(nm), wcol)
    if (length(ends) != 2L) {
      stop_arg("network", "as an edge list must have two columns of node names besides `weight` ",
               "(or columns named `from` and `to`).")
    }
  } else {
    if (!ncol(edges) %in% 2:3) {
      stop_arg("network", "as an edge list must have two columns (and optionally a third of ",
               "weights), or columns named `from`, `to` (and `weight`).")
    }
    ends <- 1:2
    if (ncol(edges) == 3L) wcol <- 3L
  }
  list(from = edges[[ends[1]]], to = edges[[ends[2]]],
       weight = if (!is.na(wcol)) edges[[wcol]])
}

adjacency_of_edges <- function(edges, nodes = NULL, symmetrize = "none") {
  cols <- edge_columns(edges)
  ok_type <- function(v) is.character(v) || is.numeric(v) || is.factor(v)
  if (!ok_type(cols$from) || !ok_type(cols$to)) {
    stop_arg("network", "as an edge list must have node names (character, numeric or factor) as the ends.")
  }
  if (anyNA(cols$from) || anyNA(cols$to)) stop_arg("network", "must not contain NA node names in its edge list.")
  w <- cols$weight
  if (is.null(w)) w <- rep(1, length(cols$from))
  if (!is.numeric(w) || anyNA(w) || any(!is.finite(w))) stop_arg("network", "must have finite numeric edge weights.")
  if (any(w < 0)) stop_arg("network", "must have non-negative edge weights.")
  w <- as.numeric(w)
  # keys of the distinct names only, matched back to the edges
  uf <- unique(cols$from)
  ut <- unique(cols$to)
  if (is.null(nodes) && is.numeric(uf) && is.numeric(ut)) {
    # numbers: sorted and matched as numbers, written out once per node
    num <- sort(unique(c(uf, ut)))
    nodes <- node_key(num)
    if (anyDuplicated(nodes)) {
      stop_arg("network", "has node numbers that differ beyond 15 significant digits: name them by ",
               "character strings.")
    }
    kf <- kt <- NULL
    mf <- match(uf, num)
    mt <- match(ut, num)
  } else {
    kf <- node_key(uf)
    kt <- node_key(ut)
    if (is.null(nodes)) nodes <- sorted_nodes(c(kf, kt))
    mf <- match(kf, nodes)
    mt <- match(kt, nodes)
  }
  if (anyNA(mf) || anyNA(mt)) {
    bad <- unique(c(kf[is.na(mf)], kt[is.na(mt)]))
    stop_arg("nodes", "must include every node of the edge list; missing: ", paste(utils::head(bad, 5L), collapse = ", "), ".")
  }
  n <- length(nodes)
  if (n == 0L) stop_arg("network", "must have at least one node.")
  i <- mf[match(cols$from, uf)]
  j <- mt[match(cols$to, ut)]
  keep <- i != j & w > 0
  i <- i[keep]
  j <- j[keep]
  w <- w[keep]
  # the edges as a directed network: repeated (ordered) pairs add up
  D <- Matrix::sparseMatrix(i = i, j = j, x = w, dims = c(n, n), dimnames = list(nodes, nodes))
  repeated <- length(i) - length(D@x)
  if (symmetrize != "none") {
    if (repeated) {
      warning("`network` lists ", repeated, " directed edge(s) more than once: their weights are added.",
              call. = FALSE)
    }
    return(undirected_matrix(D, symmetrize))
  }
  # undirected reading. Every edge listed once in each direction: one edge
  # per pair, when the two weights agree
  if (length(i) && !repeated) {
    tD <- Matrix::t(D)
    if (identical(D@p, tD@p) && identical(D@i, tD@i)) {
      A <- undirected_matrix(D, "none", asymmetric = function(pattern_symmetric) {
        stop_arg("network", "lists every edge in both directions, with different weights for the ",
                 "two (a directed network): give symmetrize = \"max\", \"min\" or \"mean\" to ",
                 "combine them.")
      })
      message("`network` lists every edge in both directions: each pair is read as one ",
              "undirected edge.")
      return(A)
    }
  }
  lo <- pmin(i, j)
  hi <- pmax(i, j)
  pairs <- Matrix::sparseMatrix(i = lo, j = hi, x = 1, dims = c(n, n))
  twice <- sum(pairs@x > 1)
  if (twice) {
    warning("`network` lists ", twice, " pair(s) of nodes more than once (in either direction): ",
            "their weights are added.", call. = FALSE)
  }
  symmetric_adjacency(lo, hi, w, nodes)
}

adjacency_of_igraph <- function(g, nodes, symmetrize) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop_arg("network", "is an igraph graph but the igraph package is not installed.")
  }
  n <- igraph::vcount(g)
  if (n == 0L) stop_arg("network", "must have at least one node.")
  nm <- igraph::vertex_attr(g, "name")
  nm <- if (is.null(nm)) as.character(seq_len(n)) else node_key(nm)
  pos <- fixed_node_order(nm, nodes)
  ends <- igraph::as_edgelist(g, names = FALSE)
  w <- if ("weight" %in% igraph::edge_attr_names(g)) igraph::edge_attr(g, "weight") else rep(1, nrow(ends))
  if (!is.numeric(w) || anyNA(w) || any(!is.finite(w)) || any(w < 0)) {
    stop_arg("network", "must have finite, non-negative numeric edge weights.")
  }
  i <- pos[ends[, 1]]
  j <- pos[ends[, 2]]
  out <- if (is.null(nodes)) nm else nodes
  if (!igraph::is_directed(g)) return(symmetric_adjacency(i, j, as.numeric(w), out))
  if (symmetrize == "none") {
    stop_arg("network", "is a directed graph: give symmetrize = \"max\", \"min\" or \"mean\" to ",
             "make it undirected.")
  }
  undirected_adjacency(i, j, as.numeric(w), out, symmetrize)
}

# L %*% a (a vector) for a Laplacian, in one pass over the stored entries of
# a dgCMatrix or of one triangle of a dsCMatrix (Matrix's product with a
# symmetric sparse matrix is several times slower, and both make copies).
laplacian_times <- function(L, a) {
  if (methods::is(L, "dsCMatrix")) return(.Call(lomvara_laplacian_times, L, as.double(a), TRUE))
  if (methods::is(L, "dgCMatrix")) return(.Call(lomvara_laplacian_times, L, as.double(a), FALSE))
  as.numeric(L %*% a)
}

# Connected component of every node (integers 1, 2, ...), numbered in the
# order of each component's first node: a union-find over the stored
# entries, in compiled code.
network_components <- function(L) {
  if (!methods::is(L, "CsparseMatrix") || !methods::is(L, "dMatrix")) {
    L <- methods::as(methods::as(methods::as(L, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  }
  .Call(lomvara_network_components, L)
}
