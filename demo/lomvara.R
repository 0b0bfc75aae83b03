# A small least-squares fit of network intercepts through the compiled core.
library(lomvara)
set.seed(42)
n <- 6
A <- matrix(0, n, n)
A[cbind(1:(n - 1), 2:n)] <- 1
A <- A + t(A)                       # a path graph 1 - 2 - ... - 6
L <- diag(rowSums(A)) - A           # its graph Laplacian
y <- matrix(c(1, 1.2, 0.9, 3, 3.1, 2.8))
alpha <- .Call("lomvara_mivo_solver_noX", L, y, 0.5, diag(n), PACKAGE = "lomvara")
print(cbind(y = y[, 1], alpha = alpha[, 1]))
